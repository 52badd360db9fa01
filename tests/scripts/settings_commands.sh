#!/usr/bin/env bash
# The settings commands through the IPC driver: a provider added and listed without its key, a
# cleared role, a refused proxy that leaves config.toml untouched, the allow-list preview of a
# chained command, the persona list and the asynchronous proxy check.
set -euo pipefail
bin="${VEXALO_BIN_DIR:?}/vexalo-ipc"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ipc() { HOME="$home" "$bin" "$@"; }
expect() {  # name, args, expected reply
    local got
    got="$(ipc "$1" "$2")" || fail "$1 was rejected"
    [ "$got" = "$3" ] || fail "$1 $2: got $got"
}

expect add_provider_cmd '{"req":{"name":"My Provider","api_key":"sk-script-key","protocol":"openai","base_url":" https://h/api// ","models":["m1"]}}' \
    '{"ok":true,"data":"my_provider","error":null}'
grep -q 'encrypted_key = "v2:' "$home/.vexalo/settings/providers.toml" || fail "key not stored encrypted"
list="$(ipc list_providers '{}')"
case "$list" in *sk-script-key*) fail "list shows the key" ;; esac
[ "$list" = '{"ok":true,"data":[{"id":"my_provider","name":"My Provider","protocols":["OpenAI"],"endpoints":[{"protocol":"OpenAI","base_url":"https://h/api"}],"models":[{"id":"m1","capabilities":["text"]}],"custom_headers":{}}],"error":null}' ] \
    || fail "list_providers: $list"

expect switch_role_cmd '{"req":{"role":"general","provider_id":"","protocol":"openai","model_id":""}}' \
    '{"ok":false,"data":null,"error":"清空角色失败: 不支持清空 general 角色"}'

expect update_global_config '{"req":{"log_level":"debug"}}' '{"ok":true,"data":null,"error":null}'
before="$(cat "$home/.vexalo/config.toml")"
expect update_global_config '{"req":{"network_proxy":{"enabled":true,"proxy_url":"socks5://h:1"}}}' \
    '{"ok":false,"data":null,"error":"代理地址必须以 http:// 或 https:// 开头"}'
[ "$(cat "$home/.vexalo/config.toml")" = "$before" ] || fail "a refused update changed config.toml"

expect preview_allowed_command_match '{"req":{"command":"ls&cat x","rules":["ls"]}}' \
    '{"ok":true,"data":{"command":"ls&cat x","matched":false,"matched_rules":[],"reason":"no_match"},"error":null}'

presets="$(ipc get_persona_presets '{}')"
ids="$(printf '%s' "$presets" | grep -o '"id":"[a-z_]*"' | tr '\n' ' ')"
[ "$ids" = '"id":"office_partner" "id":"abstract_mode" "id":"emotional_companion" ' ] || fail "presets: $ids"

expect check_proxy_connectivity_cmd '{"req":{"scope":"socks"}}' \
    '{"ok":false,"data":null,"error":"不支持的自检范围: socks"}'
expect check_proxy_connectivity_cmd '{"req":{"scope":" Provider ","target_url":"wss://127.0.0.1:9000/ws?a=1#y"}}' \
    '{"ok":true,"data":{"success":false,"scope":"Provider","target_url":"https://127.0.0.1:9000/ws","status_code":null,"latency_ms":null,"used_fallback_target":false,"message":"代理网络未启用，请先开启“启用代理网络”","error_detail":null},"error":null}'
echo "settings_commands: passed"
