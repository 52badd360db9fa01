#!/usr/bin/env bash
# Characters through vexalo-ipc against a fresh HOME: the first start, the commands, hand edits, and
# the persona settings of an older config.toml.
set -euo pipefail
IPC="$VEXALO_BIN_DIR/vexalo-ipc"
export HOME=$(mktemp -d)
trap 'rm -rf "$HOME"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
V="$HOME/.vexalo"

# Runs one command and checks the envelope with a Python expression over `r` (the parsed reply).
expect() {
    local cmd=$1 args=$2 check=$3 out
    out=$("$IPC" "$cmd" "$args") || fail "$cmd rejected"
    REPLY_JSON="$out" python3 -c "
import json, os, re, sys
r = json.loads(os.environ['REPLY_JSON'], object_pairs_hook=lambda p: dict(p))
sys.exit(0 if ($check) else 1)
" || fail "$cmd $args -> $out"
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
expect list_characters_cmd '{}' "r['ok'] and len(r['data']) == 1 and list(r['data'][0]) == ['id','name','avatar_emoji','description','welcome_message','system_prompt','use_persona_preset','persona_preset','persona_prompt','enabled','sort_order','skill_ids','tool_permission','model_provider_id','model_protocol','model_id','heartbeat_enabled','heartbeat_interval_hours','heartbeat_prompt','last_heartbeat_at','default_session_id'] and r['data'][0]['sort_order'] == 0 and r['data'][0]['last_heartbeat_at'] is None and r['data'][0]['default_session_id'] is None"

# 3. Creation.
expect create_character_cmd '{"req":{"name":"My Bot!"}}' "r['ok'] and {k: r['data'][k] for k in ('id','avatar_emoji','enabled','tool_permission','heartbeat_enabled','heartbeat_interval_hours','sort_order')} == {'id':'my_bot','avatar_emoji':'🤖','enabled':True,'tool_permission':'inherit','heartbeat_enabled':False,'heartbeat_interval_hours':24,'sort_order':1}"
expect create_character_cmd '{"req":{"name":"My Bot!"}}' "re.fullmatch(r'my_bot_[0-9a-f]{8}', r['data']['id'])"
expect create_character_cmd '{"req":{"name":"小助手"}}' "re.fullmatch(r'char_[0-9a-f]{32}', r['data']['id'])"
expect create_character_cmd '{"req":{"name":"ro","tool_permission":" READ_ONLY "}}' "r['data']['tool_permission'] == 'read_only'"

# 4. Failures resolve with the operation's text.
expect delete_character_cmd '{"characterId":"vexalo"}' "not r['ok'] and r['error'] == '默认聊天对象 (维萨洛) 不可删除' and r['data'] is None"
expect get_character_cmd '{"characterId":"nope"}' "not r['ok'] and r['error'] == '聊天对象未找到: nope'"

# 5. Memory notes.
expect update_character_memory_detail_cmd '{"characterId":"my_bot","slug":" My Note ","content":"x"}' "r['ok']"
[ "$(cat "$V/characters/my_bot/memory/my-note.md")" = x ] || fail "my-note.md"
expect list_character_memory_slugs_cmd '{"characterId":"my_bot"}' "r['data'] == ['my-note']"
expect update_character_memory_detail_cmd '{"characterId":"my_bot","slug":"INDEX","content":"x"}' "r['error'] == '无效的记忆 slug'"
expect get_character_memory_detail_cmd '{"characterId":"my_bot","slug":"Foo"}' "r['error'] == '记忆条目不存在: foo'"

# 6. A traversal id is refused and nothing appears outside .vexalo/characters.
expect get_character_soul_cmd '{"characterId":"../x"}' "not r['ok'] and r['data'] is None"
[ ! -e "$V/x" ] || fail "folder outside characters"
[ "$(ls -A "$V" | sort | tr '\n' ' ')" = "characters settings work " ] || fail "unexpected entries in .vexalo: $(ls -A "$V")"
expect get_character_soul_cmd '{"characterId":"my_bot"}' "r['data'] == {'character_id':'my_bot','content':''}"

# 7. Reordering, then a hand edit seen by the next list.
expect reorder_characters_cmd '{"orderedIds":["my_bot","vexalo"]}' "r['ok'] and r['data'] is None"
expect list_characters_cmd '{}' "[(c['id'], c['sort_order']) for c in r['data'][:2]] == [('my_bot', 0), ('vexalo', 1)]"
sleep 0.05
sed -i 's/^name = "My Bot!"$/name = "Edited By Hand"/' "$V/settings/characters.toml"
expect list_characters_cmd '{}' "r['data'][0]['name'] == 'Edited By Hand'"

# 8. Older persona settings, no characters.toml: the default character takes them at start.
rm -rf "$V"
mkdir -p "$V"
printf '[agent]\npersona_preset = "emotional_companion"\npersona_prompt = "P"\n' >"$V/config.toml"
expect get_character_cmd '{"characterId":"vexalo"}' "r['data']['persona_preset'] == 'emotional_companion' and r['data']['persona_prompt'] == 'P' and r['data']['use_persona_preset']"
echo "character ipc: ok"
