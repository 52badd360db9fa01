#!/usr/bin/env bash
# The include graph of src/ runs one way. Every folder of src/ has one rank, declared in the layer
# table of src/README.md (rows "| N | `folder`, `folder` |"); a file may include headers of its own
# folder and of folders of a lower rank, never of its own rank or above. The files at the root of
# src/ (main.cpp) sit above every folder. A folder missing from the table, or named twice, fails.
# Given a folder as $1, checks that tree instead of the repository's (the self-test below uses it);
# the table is then read from $1/README.md.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

# Prints "folder rank" for each folder of the README's layer table.
declared_ranks() {
    grep -E '^\|[[:space:]]*[0-9]+[[:space:]]*\|' "$1" |
        awk -F'|' '{ rank = $2; gsub(/[[:space:]]/, "", rank); n = split($3, names, "`");
                     for (i = 2; i <= n; i += 2) print names[i], rank }'
}

check_tree() {
    local root="$1"
    [ -f "$root/README.md" ] || { echo "no layer table: $root/README.md is missing" >&2; return 1; }
    # awk does the whole check: the table first, then every include of every file.
    (cd "$root" && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' \
        --include='*.cpp' --include='*.hpp' --include='*.h' . || true) |
        sed 's#^\./##' |
        awk -v table="$(declared_ranks "$root/README.md")" -v folders="$(cd "$root" && find . -mindepth 1 -maxdepth 1 -type d -printf '%f\n')" '
            BEGIN {
                bad = 0
                n = split(table, rows, "\n")
                for (i = 1; i <= n; i++) {
                    if (rows[i] == "") continue
                    split(rows[i], f, " ")
                    if (f[1] in rank) { print "named twice in the layer table: " f[1]; bad = 1 }
                    rank[f[1]] = f[2] + 0
                }
                m = split(folders, dirs, "\n")
                for (i = 1; i <= m; i++)
                    if (dirs[i] != "" && !(dirs[i] in rank)) { print "no rank in the layer table: " dirs[i] "/"; bad = 1 }
                for (d in rank) { found = 0; for (i = 1; i <= m; i++) if (dirs[i] == d) found = 1
                                  if (!found) { print "ranked but not a folder: " d; bad = 1 } }
            }
            {
                file = $0; sub(/:.*/, "", file)
                target = $0; sub(/^[^"]*"/, "", target); sub(/\/.*/, "", target)
                if (!(target in rank)) next    # not one of our folders (a generated or system header)
                from = file; sub(/\/.*/, "", from)
                if (from == file) next          # main.cpp and the other root files sit above all
                if (from == target) next
                if (!(from in rank)) next       # reported above
                if (rank[target] >= rank[from]) {
                    how = rank[target] == rank[from] ? "sideways" : "upward"
                    print file ": includes " target "/ (rank " rank[target] ") from " from "/ (rank " rank[from] "), " how
                    bad = 1
                }
            }
            END { exit bad }' >&2
}

if [ $# -gt 0 ]; then
    check_tree "$1"
    exit $?
fi

src="${VEXALO_SOURCE_DIR:?}/src"
[ -d "$src/commands" ] && [ -d "$src/engine" ] || fail "no src/commands or src/engine under $src"
check_tree "$src" || fail "an include of src/ goes against the layer table of src/README.md"

# The check must see the arrows it forbids: a small tree with one of each kind.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mk() { mkdir -p "$(dirname "$tmp/$1")"; printf '%s\n' "$2" >"$tmp/$1"; }
cat >"$tmp/README.md" <<'TABLE'
| rank | folders |
|---|---|
| 3 | `commands` |
| 2 | `engine` |
| 1 | `session`, `config` |
| 0 | `util` |
TABLE
mk commands/chat_cmd.cpp '#include "engine/chat.hpp"'
mk engine/chat.cpp '#include "session/session.hpp"'
mk engine/turn.cpp '#include "engine/chat.hpp"'
mk session/store.cpp '#include "util/result.hpp"'
mk config/unified.cpp '#include <nlohmann/json.hpp>'
mk util/text.cpp '#include "generated/table.hpp"'
mk main.cpp '#include "commands/register.hpp"'
check_tree "$tmp" 2>/dev/null || fail "a tree with only downward arrows was refused"
cases=(
    'config/unified.cpp|#include "commands/shell_rules.hpp"'
    'engine/turn.cpp|#include "commands/support.hpp"'
    'util/text.cpp|  #  include "config/settings.hpp"'
    'session/store.hpp|#include "config/settings.hpp"'
)
for c in "${cases[@]}"; do
    file="${c%%|*}"
    cp "$tmp/$file" "$tmp/$file.keep" 2>/dev/null || true
    mk "$file" "${c#*|}"
    if check_tree "$tmp" 2>/dev/null; then fail "an include against the ranks in $file was not found"; fi
    if [ -f "$tmp/$file.keep" ]; then mv "$tmp/$file.keep" "$tmp/$file"; else rm "$tmp/$file"; fi
done
# A folder without a rank fails, and so does a row naming a folder twice.
mkdir "$tmp/unranked"
if check_tree "$tmp" 2>/dev/null; then fail "a folder without a rank was accepted"; fi
rmdir "$tmp/unranked"
printf '| 4 | `engine` |\n' >>"$tmp/README.md"
if check_tree "$tmp" 2>/dev/null; then fail "a folder named twice in the table was accepted"; fi
echo ok
