#pragma once
// Where the programs the back end starts by name are taken from. PATH is not searched: a folder the
// user can write may come first there (Debian's ~/.profile puts ~/.local/bin in front), and a
// command of the agent's could then put its own `bwrap` or `xdg-open` in place of the real one.
// A program is taken only from the system's own folders, and only when neither it nor any folder
// on its way can be changed by anyone but root.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Set only by tests: a folder whose programs stand in for the desktop helpers (links, folders,
// terminals, editors, screenshots, text recognition, AppleScript) although the user can write them.
inline constexpr const char* kTestProgramDirVariable = "VEXALO_TEST_PROGRAM_DIR";

// The system folders searched, in this order.
inline constexpr std::string_view kSystemProgramDirs[] = {"/usr/bin",       "/bin",           "/usr/sbin",
                                                          "/sbin",          "/usr/local/bin", "/usr/local/sbin"};

// Whether `path` (after its links are resolved) is an executable regular file that only root can
// change: it and every folder above it are owned by root, none is writable by group or others,
// and the running user cannot write them either.
bool is_root_owned_program(const std::filesystem::path& path);

// The program of that name in the system folders, as the absolute path of the file itself; nothing
// when there is none, or when the only one found could be changed by the user. Looked up once per
// name and process. The sandbox and its helpers come from here only.
std::optional<std::filesystem::path> system_program(std::string_view name);

// A desktop helper: first the test folder (when its variable is set), then `system_program`. A name
// holding "/" is taken as it is.
std::optional<std::filesystem::path> find_program(std::string_view name);

// The PATH every desktop helper gets: the system folders above, in their order. A helper (xdg-open
// and the programs it runs by name, a terminal, an editor) must not find a program a command put
// in a folder of the user's.
std::string helper_path();

// The environment a desktop helper starts with: ours with PATH replaced by `helper_path()` and
// without the variables that would make it read another configuration or load other code
// (BROWSER, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_DATA_DIRS, every LD_* variable) or that hold the
// master key. Each entry is "NAME=value".
std::vector<std::string> helper_environment();

}  // namespace platform
