#pragma once
// What the files of the danger test share: the words of one command, the scope they are judged in,
// the way a rule reports what it found, and the judges each file gives the others. The program
// table (danger_table.cpp) says which programs are judged and by which judge; paths
// (danger_paths.cpp), wrappers (danger_wrappers.cpp), destructive programs
// (danger_destructive.cpp) and the readers of small scripts and one-liners (danger_scripts.cpp)
// hold the judges.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell_rules/shell_reading.hpp"

namespace shell_rules::danger::rules {

using reading::Word;
using Words = std::vector<Word>;

// Nested texts followed by the shell reading; a deeper one is not followed and counts as dangerous.
constexpr std::uint8_t kMaxReadingDepth = 8;
// The plain reading opens nested shells at depths 0 and 1 only.
constexpr std::uint8_t kMaxPlainShellDepth = 2;
// Words after xargs's options tried as the start of its command; more options than that are not followed.
constexpr int kMaxXargsStarts = 3;
// Words after a wrapper's options tried as its program, per command; those readings try no more.
constexpr int kMaxWrapperReadings = 8;

constexpr std::string_view kUnknownCommand = "执行内容未知的命令";

struct Scope {
    std::uint8_t depth = 0;
    bool plain = false;                          // the plain reading
    bool at_root_or_home = false;                // the line changes into "/" or the home folder
    const reading::Line* line = nullptr;         // the shell reading the words belong to
    const reading::Command* command = nullptr;  // their command, for its input; null for derived words
    bool other_reading = false;                  // words read with a wrapper's option value as the program
    bool at_root = false;                        // the folder changed into is "/" itself: "etc" is /etc
};

// Every rule that finds a command dangerous answers through this, so the description of the
// innermost form (the wrapped program, not its wrapper) is what the user is shown.
bool found(std::string description);

// From the word at `i` on: keywords and wrappers are passed, the program judged by its rows.
bool words_are_dangerous(const Words& w, std::size_t i, const Scope& scope);
// A text some program would run as shell code, one level deeper; the plain reading stays plain.
bool text_is_dangerous(std::string_view text, const Scope& scope);

// "/usr/bin/rm" → "rm".
inline std::string_view base_name(std::string_view t) {
    std::size_t slash = t.find_last_of("/\\");
    if (slash == std::string_view::npos || slash + 1 == t.size()) return t;
    return t.substr(slash + 1);
}
inline bool is_option(const Word& w) { return w.text.size() > 1 && w.text[0] == '-' && !w.unknown; }
inline bool contains(std::string_view t, std::string_view part) { return t.find(part) != std::string_view::npos; }
inline bool one_of(std::string_view t, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (t == n) return true;
    return false;
}
std::string joined(const Words& w, std::size_t from, std::size_t to);
bool any_unknown(const Words& w, std::size_t from);

// ---- paths (danger_paths.cpp)

// Where a target of a destructive operation lies, when that matters.
enum class Place { None, Root, Home, AboveHome, System, Here, Unknown };

struct Reach {
    Place place = Place::None;
    std::string path;  // the folded path of a system folder
};

std::string home_folder();
bool is_content_glob(std::string_view part);
std::optional<std::string> fold_path(std::string_view t, std::string* tilde_home = nullptr);
bool is_system_folder(std::string_view folded);
Reach reach_of(const Word& w, bool plain, bool at_root_or_home = false, bool at_root = false);
bool is_root_or_home_target(const Word& w, bool plain, bool at_root_or_home = false);
std::string place_text(const Reach& r);
bool inside_home(std::string_view t, bool direct_child_only);
bool inside_system_files(std::string_view t);
bool changes_into_root_or_home(const Words& w);
bool changes_into_root(const Words& w);
bool is_harmless_device(std::string_view d);
bool is_disk_device(std::string_view t);
std::string device_text(std::string_view t);
bool names_content(std::string_view t);
bool is_remote_path(std::string_view t);
bool is_system_config_file(std::string_view t);
bool is_home_dot_file(std::string_view t);

// ---- wrappers (danger_wrappers.cpp)

struct Wrapper {
    std::string_view name;
    std::initializer_list<std::string_view> value_options;  // options that take the next word
    int operands = 0;  // operands before the command: timeout's duration, chroot's new root, …
    bool options_after_operands = false;  // "perf stat -e x -- cmd": options follow the subcommand
};

const Wrapper* find_wrapper(std::string_view name);
std::size_t skip_wrapper(const Words& w, std::size_t i, const Wrapper& wrapper, std::vector<std::size_t>* others);
std::size_t past_wrappers(const Words& w);
bool screen_is_dangerous(const Words& w, std::size_t program, const Scope& scope, std::size_t& command_start);
std::optional<std::size_t> terminal_command(const Words& w, std::size_t program, std::string_view name,
                                            const Scope& scope, bool& dangerous);

std::optional<std::size_t> machinectl_command(const Words& w, std::size_t program);
std::optional<std::size_t> zellij_command(const Words& w, std::size_t program);
bool lldb_commands_are_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool socat_is_dangerous(const Words& w, std::size_t program, const Scope& scope);

// ---- destructive programs (danger_destructive.cpp)

bool removes_all_permissions(std::string_view mode);
bool chmod_locks_out(const Words& w, std::size_t program, const Scope& scope);
bool relabels_recursively(const Words& w, std::size_t program, const Scope& scope);
bool install_locks_out(const Words& w, std::size_t program, const Scope& scope);
bool archiver_removes_sources(const Words& w, std::size_t program, std::string_view name, const Scope& scope);
bool wiper_is_dangerous(const Words& w, std::size_t program, std::string_view name);
bool skill_is_dangerous(const Words& w, std::size_t program);
bool systemctl_kills_every_unit(const Words& w, std::size_t program);

std::vector<std::size_t> operands(const Words& w, std::size_t program,
                                  std::initializer_list<std::string_view> value_options);
bool has_option(const Words& w, std::size_t program, std::initializer_list<std::string_view> names);
bool removes_root_or_home(const Words& w, std::size_t program, const Scope& scope);
bool changes_root_or_home_recursively(const Words& w, std::size_t program, const Scope& scope);
bool kills_init_or_everything(const Words& w, std::size_t program);
bool signals_everything(const Words& w, std::size_t program, std::string_view name);
bool find_is_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool xargs_is_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool parallel_is_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool moves_away(const Words& w, std::size_t program, const Scope& scope);
bool syncs_away(const Words& w, std::size_t program, std::string_view name, const Scope& scope);
bool changes_attributes(const Words& w, std::size_t program, std::string_view name, const Scope& scope);
bool destroys_files(const Words& w, std::size_t program, std::string_view name, const Scope& scope);
bool archives_away(const Words& w, std::size_t program, const Scope& scope);
bool wipes_storage(const Words& w, std::size_t program, std::string_view name);
bool changes_power_state(const Words& w, std::size_t program, std::string_view name);
bool redirect_is_dangerous(const reading::Command& cmd);
bool kills_every_listed_process(const reading::Line& line, std::string_view text);

// ---- small script readers (danger_scripts.cpp)

bool is_posix_shell(std::string_view name);
bool is_plain_shell_keyword(std::string_view t);
bool is_assignment(std::string_view t);
bool is_interpreter(std::string_view name);
bool runs_text(const std::string& text, bool unknown, const Scope& scope);
bool shell_is_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool interpreter_is_dangerous(const Words& w, std::size_t program, std::string_view name, const Scope& scope);
bool awk_is_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool sed_is_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool vim_is_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool pager_is_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool git_is_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool option_values_are_dangerous(const Words& w, std::size_t program,
                                 std::initializer_list<std::string_view> names, const Scope& scope);
bool tar_is_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool ssh_is_dangerous(const Words& w, std::size_t program, std::string_view name, const Scope& scope);
bool make_is_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool gdb_hooks_are_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool tmux_is_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool at_is_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool crontab_is_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool script_is_dangerous(const Words& w, std::size_t program, const Scope& scope);
bool assignment_is_dangerous(std::string_view name, const Word& value, const Scope& scope);
bool downloads_then_runs(const reading::Line& line);
bool writes_then_runs(const reading::Line& line, const Scope& outer);
bool code_is_dangerous(std::string_view code, const Scope& scope);

}  // namespace shell_rules::danger::rules
