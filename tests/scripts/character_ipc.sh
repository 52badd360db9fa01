#!/usr/bin/env bash
# Characters through vexalo-ipc against a fresh HOME: the first start, the commands, hand edits, and
# the persona settings of an older config.toml.
set -euo pipefail
IPC="$VEXALO_BIN_DIR/vexalo-ipc"
export HOME=$(mktemp -d)
trap 'rm -rf "$HOME"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
V="$HOME/.vexalo"

# Replies are collected as "label<TAB>envelope" lines and checked in one Python run at the end
# (starting Python once per call would dominate the test's time).
REPLIES="$HOME/replies.tsv"
: >"$REPLIES"
run() {
    local label=$1 cmd=$2 args=$3 out
    out=$("$IPC" "$cmd" "$args") || fail "$label: $cmd rejected"
    printf '%s\t%s\n' "$label" "$out" >>"$REPLIES"
}

# 1. The first start writes the default character, its soul template and an empty memory index.
"$IPC" list_characters_cmd '{}' >/dev/null
python3 - "$V/settings/characters.toml" <<'EOF' || fail "characters.toml after first start"
import sys, tomllib
doc = tomllib.load(open(sys.argv[1], "rb"))
chars = doc["characters"]
assert len(chars) == 1, chars
c = chars[0]
assert (c["id"], c["name"], c["avatar_emoji"]) == ("vexalo", "维萨洛", "🐱"), c
assert c["use_persona_preset"] is True and c["persona_preset"] == "office_partner", c
EOF
[ "$(stat -c %s "$V/characters/vexalo/soul.md")" = 1928 ] || fail "soul.md size"
cmp -s "$V/characters/vexalo/soul.md" "$V/work/soul.md" || fail "soul.md is not the template"
[ -f "$V/characters/vexalo/memory/index.md" ] && [ ! -s "$V/characters/vexalo/memory/index.md" ] || fail "index.md"

# 2. One item, 21 keys in order.
run list_fresh list_characters_cmd '{}'

# 3. Creation.
run create_my_bot create_character_cmd '{"req":{"name":"My Bot!"}}'
run create_my_bot_again create_character_cmd '{"req":{"name":"My Bot!"}}'
run create_chinese_name create_character_cmd '{"req":{"name":"小助手"}}'
run create_read_only create_character_cmd '{"req":{"name":"ro","tool_permission":" READ_ONLY "}}'

# 4. Failures resolve with the operation's text.
run delete_default delete_character_cmd '{"characterId":"vexalo"}'
run get_unknown get_character_cmd '{"characterId":"nope"}'

# 5. Memory notes.
run write_note update_character_memory_detail_cmd '{"characterId":"my_bot","slug":" My Note ","content":"x"}'
[ "$(cat "$V/characters/my_bot/memory/my-note.md")" = x ] || fail "my-note.md"
run list_slugs list_character_memory_slugs_cmd '{"characterId":"my_bot"}'
run write_index_slug update_character_memory_detail_cmd '{"characterId":"my_bot","slug":"INDEX","content":"x"}'
run read_missing_note get_character_memory_detail_cmd '{"characterId":"my_bot","slug":"Foo"}'

# 6. A traversal id is refused and nothing appears outside .vexalo/characters.
run soul_traversal get_character_soul_cmd '{"characterId":"../x"}'
[ ! -e "$V/x" ] || fail "folder outside characters"
[ "$(ls -A "$V" | sort | tr '\n' ' ')" = "characters settings work " ] || fail "unexpected entries in .vexalo: $(ls -A "$V")"
run soul_my_bot get_character_soul_cmd '{"characterId":"my_bot"}'

# 7. Reordering, then a hand edit seen by the next list.
run reorder reorder_characters_cmd '{"orderedIds":["my_bot","vexalo"]}'
run list_reordered list_characters_cmd '{}'
sleep 0.05
sed -i 's/^name = "My Bot!"$/name = "Edited By Hand"/' "$V/settings/characters.toml"
run list_after_edit list_characters_cmd '{}'

# 8. Older persona settings, no characters.toml: the default character takes them at start.
rm -rf "$V"
mkdir -p "$V"
printf '[agent]\npersona_preset = "emotional_companion"\npersona_prompt = "P"\n' >"$V/config.toml"
run get_migrated_default get_character_cmd '{"characterId":"vexalo"}'
REPLIES="$REPLIES" python3 - <<'EOF' || fail "reply checks"
import json, os, re, sys
replies = {}
for line in open(os.environ["REPLIES"], encoding="utf-8"):
    label, body = line.rstrip("\n").split("\t", 1)
    replies[label] = json.loads(body)
failed = False
def check(label, cond):
    global failed
    if not cond(replies[label]):
        print("FAIL:", label, json.dumps(replies[label], ensure_ascii=False), file=sys.stderr)
        failed = True
check('list_fresh', lambda r: r['ok'] and len(r['data']) == 1 and list(r['data'][0]) == ['id','name','avatar_emoji','description','welcome_message','system_prompt','use_persona_preset','persona_preset','persona_prompt','enabled','sort_order','skill_ids','tool_permission','model_provider_id','model_protocol','model_id','heartbeat_enabled','heartbeat_interval_hours','heartbeat_prompt','last_heartbeat_at','default_session_id'] and r['data'][0]['sort_order'] == 0 and r['data'][0]['last_heartbeat_at'] is None and r['data'][0]['default_session_id'] is None)
check('create_my_bot', lambda r: r['ok'] and {k: r['data'][k] for k in ('id','avatar_emoji','enabled','tool_permission','heartbeat_enabled','heartbeat_interval_hours','sort_order')} == {'id':'my_bot','avatar_emoji':'🤖','enabled':True,'tool_permission':'inherit','heartbeat_enabled':False,'heartbeat_interval_hours':24,'sort_order':1})
check('create_my_bot_again', lambda r: re.fullmatch(r'my_bot_[0-9a-f]{8}', r['data']['id']))
check('create_chinese_name', lambda r: re.fullmatch(r'char_[0-9a-f]{32}', r['data']['id']))
check('create_read_only', lambda r: r['data']['tool_permission'] == 'read_only')
check('delete_default', lambda r: not r['ok'] and r['error'] == '默认聊天对象 (维萨洛) 不可删除' and r['data'] is None)
check('get_unknown', lambda r: not r['ok'] and r['error'] == '聊天对象未找到: nope')
check('write_note', lambda r: r['ok'])
check('list_slugs', lambda r: r['data'] == ['my-note'])
check('write_index_slug', lambda r: r['error'] == '无效的记忆 slug')
check('read_missing_note', lambda r: r['error'] == '记忆条目不存在: foo')
check('soul_traversal', lambda r: not r['ok'] and r['data'] is None)
check('soul_my_bot', lambda r: r['data'] == {'character_id':'my_bot','content':''})
check('reorder', lambda r: r['ok'] and r['data'] is None)
check('list_reordered', lambda r: [(c['id'], c['sort_order']) for c in r['data'][:2]] == [('my_bot', 0), ('vexalo', 1)])
check('list_after_edit', lambda r: r['data'][0]['name'] == 'Edited By Hand')
check('get_migrated_default', lambda r: r['data']['persona_preset'] == 'emotional_companion' and r['data']['persona_prompt'] == 'P' and r['data']['use_persona_preset'])
sys.exit(1 if failed else 0)
EOF
echo "character ipc: ok"
