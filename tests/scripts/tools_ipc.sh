#!/bin/bash
# File-access policy, workspace browser and plugin centre commands through the command-line driver.
set -u
BIN="$VEXALO_BIN_DIR/vexalo-ipc"
export HOME="$(mktemp -d)"
trap 'rm -rf "$HOME"' EXIT
fail=0
expect() {  # expect NAME JSON EXPECTED-ENVELOPE
    local got
    got="$("$BIN" "$1" "$2")"
    if [ "$got" != "$3" ]; then
        echo "FAIL $1 $2"
        echo "  got:      $got"
        echo "  expected: $3"
        fail=1
    fi
}
H="$(cd "$HOME" && pwd -P)"
F="$HOME/.vexalo/settings/file_roots.toml"

expect get_file_access_policy '{}' '{"ok":true,"data":{"allow_all_directories":false,"default_allowed_roots":[],"runtime_allowed_roots":[],"protected_roots":[],"commands_confined":true},"error":null}'
[ -e "$F" ] && { echo "FAIL file_roots.toml created by a read"; fail=1; }
mkdir -p "$HOME/Documents/Zeta" "$HOME/Documents/secret"
expect add_default_allowed_root_cmd '{"path":"~/Documents"}' "{\"ok\":true,\"data\":{\"allow_all_directories\":false,\"default_allowed_roots\":[{\"path\":\"$H/Documents\",\"name\":\"Documents\"}],\"runtime_allowed_roots\":[],\"protected_roots\":[]},\"error\":null}"
expect add_default_allowed_root_cmd '{"path":"~/nope"}' "{\"ok\":false,\"data\":null,\"error\":\"添加默认授权目录失败: 目录不存在: $H/nope\"}"
expect create_file_cmd "{\"path\":\"$H/Documents\",\"name\":\"a/b\"}" '{"ok":false,"data":null,"error":"创建文件失败: 名称不能包含路径分隔符"}'
expect create_file_cmd "{\"path\":\"$H/Documents\",\"name\":\"a.md\"}" '{"ok":true,"data":null,"error":null}'
expect create_directory_cmd "{\"path\":\"$H/Documents\",\"name\":\"a.md\"}" "{\"ok\":false,\"data\":null,\"error\":\"创建目录失败: 目录已存在: $H/Documents/a.md\"}"
printf 'pdf' > "$HOME/report.pdf"
expect import_files_cmd "{\"path\":\"$H/Documents\",\"sourcePaths\":[\"$HOME/report.pdf\",\"$HOME/report.pdf\"]}" "{\"ok\":true,\"data\":[\"$H/Documents/report.pdf\",\"$H/Documents/report (1).pdf\"],\"error\":null}"
expect import_files_cmd "{\"path\":\"$H/Documents\",\"sourcePaths\":[]}" '{"ok":false,"data":null,"error":"导入文件失败: 未选择要导入的文件"}'
expect rename_entry_cmd "{\"path\":\"$H/Documents/a.md\",\"newName\":\"b.md\"}" "{\"ok\":true,\"data\":\"$H/Documents/b.md\",\"error\":null}"
expect read_file_content "{\"path\":\"$H/Documents/report.pdf\"}" '{"ok":true,"data":"pdf","error":null}'
expect delete_entry_cmd "{\"path\":\"$H/Documents/b.md\"}" '{"ok":true,"data":null,"error":null}'
"$BIN" add_protected_root_cmd "{\"path\":\"$H/Documents/secret\"}" > /dev/null
expect list_directory_entries "{\"path\":\"$H/Documents/secret\"}" "{\"ok\":false,\"data\":null,\"error\":\"读取目录失败: 已拒绝：$H/Documents/secret 位于受保护目录内，无法执行操作（请前往 设置 > 文件权限）\"}"
printf 'roots = [\n' > "$F"
got="$("$BIN" get_file_access_policy '{}')"
case "$got" in
    *"读取文件权限失败: 解析目录配置失败 $HOME/.vexalo/settings/file_roots.toml: "*) ;;
    *) echo "FAIL broken store: $got"; fail=1 ;;
esac

expect uninstall_plugin_cmd '{"pluginId":"2"}' '{"ok":true,"data":null,"error":null}'
expect install_plugin_cmd '{"pluginId":" 29 "}' '{"ok":true,"data":null,"error":null}'
expect install_plugin_cmd '{"pluginId":"1"}' '{"ok":false,"data":null,"error":"安装插件失败: 插件不存在: 1"}'
expect install_plugin_cmd '{"pluginId":""}' '{"ok":false,"data":null,"error":"安装插件失败: 插件 ID 不能为空"}'
count="$("$BIN" list_plugins '{}' | grep -o '"installed":true' | wc -l)"
[ "$count" = "25" ] || { echo "FAIL installed count $count"; fail=1; }
exit $fail
