#pragma once
// The desktop around the program: starting the programs that open links, folders and settings panes,
// and the text clipboard.
//
// On macOS everything opens through `open`. On Linux the same jobs go to the desktop's own programs:
// `xdg-open` for links and folders, `x-terminal-emulator` and `warp-terminal` started in the folder,
// `code` and `cursor` with the folder as argument, `gnome-control-center` for the settings panes.
// Each is taken from the system's folders, never from PATH (see programs.hpp).
// Both forms are built on every system so that each can be checked; `current_os()` picks the one run.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace platform {

enum class Os { MacOS, Linux };
Os current_os();

// A program to start directly (no shell), its arguments, and optionally the folder it starts in.
struct ProgramStart {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_dir;
    // A desktop helper (capture, text recognition, AppleScript): it starts with
    // `helper_environment()` (programs.hpp), not with ours.
    bool desktop_helper = false;
};

enum class OpenTarget { FileManager, Terminal, Warp, VsCode, Cursor };

ProgramStart open_url_command(Os os, const std::string& url);
ProgramStart open_folder_command(Os os, OpenTarget target, const std::string& folder);
// The privacy pane at its screen-recording section, and the settings application as the fallback.
ProgramStart screen_recording_settings_command(Os os);
ProgramStart system_settings_command(Os os);

struct RunOutcome {
    enum Kind { Exited, Signaled, NotFound, StartFailed } kind = Exited;
    int exit_code = 0;
    std::string cause;  // StartFailed
};
// Starts the program with the back end's standard streams and the helpers' environment
// (`helper_environment()`), and waits for it to end.
RunOutcome run_program(const ProgramStart& start);

// The system clipboard. The window's shell installs its GTK clipboard at start-up; without one (the
// command-line driver, tests) a stand-in keeps the text in the process and, when the environment
// variable VEXALO_CLIPBOARD_FILE names a file, also writes the text there for scripts to read.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    virtual util::Status write_text(const std::string& text) = 0;
};
void set_clipboard(std::shared_ptr<Clipboard> clipboard);
// The installed clipboard, or the headless stand-in; an error text when it cannot be opened.
util::Result<std::shared_ptr<Clipboard>> open_clipboard();
// What the headless stand-in holds (nothing before its first write).
std::optional<std::string> headless_clipboard_text();

}  // namespace platform
