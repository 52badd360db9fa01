#!/usr/bin/env bash
# The include graph of src/ runs one way: the command layer (src/commands, and the command table's
# registration wiring) sits on the engine, the engine on the domain modules, and nothing below the
# command layer reaches up into it. Also: nothing below the engine includes an engine header.
# Given a folder as $1, checks that tree instead of the repository's (the self-test below uses it).
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

# Prints "file: line" for every include of `prefix/` in the files of `root` that `allowed` (an
# extended regex on the path relative to root) does not match.
upward_includes() {
    local root="$1" prefix="$2" allowed="$3"
    (cd "$root" && grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$prefix/" --include='*.cpp' --include='*.hpp' --include='*.h' . ) |
        sed 's#^\./##' | grep -vE "^($allowed)" || true
}

# What may include commands/ and engine/ headers: the layers above them, and the two wiring files of
# the process (the command table's registration, and the setup step that starts the engine's
# background loops).
readonly above_commands='commands/|app/command_table\.cpp:|app/setup_step\.cpp:|shell/|driver/|main\.cpp:'
readonly above_engine="$above_commands|engine/"

check_tree() {
    local root="$1" problems
    problems="$(upward_includes "$root" commands "$above_commands")"
    [ -z "$problems" ] || { echo "$problems" >&2; return 1; }
    problems="$(upward_includes "$root" engine "$above_engine")"
    [ -z "$problems" ] || { echo "$problems" >&2; return 1; }
    return 0
}

if [ $# -gt 0 ]; then
    check_tree "$1"
    exit $?
fi

src="${VEXALO_SOURCE_DIR:?}/src"
[ -d "$src/commands" ] && [ -d "$src/engine" ] || fail "no src/commands or src/engine under $src"
check_tree "$src" || fail "a file below the command layer includes a header of a layer above it"

# The check must see the arrows it forbids: a small tree with one of each kind.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mk() { mkdir -p "$(dirname "$tmp/$1")"; printf '%s\n' "$2" >"$tmp/$1"; }
mk commands/chat_cmd.cpp '#include "engine/chat.hpp"'
mk engine/chat.cpp '#include "session/session.hpp"'
mk app/command_table.cpp '#include "commands/register.hpp"'
check_tree "$tmp" 2>/dev/null || fail "a tree with only downward arrows was refused"
cases=(
    'config/unified.cpp|#include "commands/shell_rules.hpp"'
    'engine/turn.cpp|#include "commands/support.hpp"'
    'plan_mode/plan_mode.cpp|  #  include "commands/json_fields.hpp"'
    'session/store.hpp|#include "engine/chat.hpp"'
    'app/dispatch.cpp|#include "commands/register.hpp"'
)
for c in "${cases[@]}"; do
    file="${c%%|*}"
    mk "$file" "${c#*|}"
    if check_tree "$tmp" 2>/dev/null; then fail "an upward include in $file was not found"; fi
    rm "$tmp/$file"
done
echo ok
