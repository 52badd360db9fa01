#include "platform/platform.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/programs.hpp"
#include "util/guarded.hpp"


namespace platform {

Os current_os() {
#ifdef __APPLE__
    return Os::MacOS;
#else
    return Os::Linux;
#endif
}

ProgramStart open_url_command(Os os, const std::string& url) {
    return {os == Os::MacOS ? "open" : "xdg-open", {url}, std::nullopt};
}

ProgramStart open_folder_command(Os os, OpenTarget target, const std::string& folder) {
    if (os == Os::MacOS) {
        switch (target) {
            case OpenTarget::FileManager:
                return {"open", {folder}, std::nullopt};
            case OpenTarget::Terminal:
                return {"open", {"-a", "Terminal", folder}, std::nullopt};
            case OpenTarget::Warp:
                return {"open", {"-a", "Warp", folder}, std::nullopt};
            case OpenTarget::VsCode:
                return {"open", {"-a", "Visual Studio Code", folder}, std::nullopt};
            case OpenTarget::Cursor:
                return {"open", {"-a", "Cursor", folder}, std::nullopt};
        }
    }
    switch (target) {
        case OpenTarget::FileManager:
            return {"xdg-open", {folder}, std::nullopt};
        // Terminals take no common folder option; they open in the folder they are started in.
        case OpenTarget::Terminal:
            return {"x-terminal-emulator", {}, std::filesystem::path(folder)};
        case OpenTarget::Warp:
            return {"warp-terminal", {}, std::filesystem::path(folder)};
        case OpenTarget::VsCode:
            return {"code", {folder}, std::nullopt};
        case OpenTarget::Cursor:
            return {"cursor", {folder}, std::nullopt};
    }
    // Every enumerator has returned above, so this line only answers for a value outside the
    // enumeration.
    return {"xdg-open", {folder}, std::nullopt};
}

ProgramStart screen_recording_settings_command(Os os) {
    if (os == Os::MacOS)
        return {"open",
                {"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
                std::nullopt};
    return {"gnome-control-center", {"privacy"}, std::nullopt};
}

ProgramStart system_settings_command(Os os) {
    if (os == Os::MacOS) return {"open", {"-b", "com.apple.systempreferences"}, std::nullopt};
    return {"gnome-control-center", {}, std::nullopt};
}

// Blocks the calling thread until the program ends. Each start gets the helper environment here,
// whatever `desktop_helper` says. `exit_code` is also 0 for the outcomes that have no exit code,
// so a caller must look at `kind` first.
RunOutcome run_program(const ProgramStart& start) {
    std::optional<std::filesystem::path> program = find_program(start.program);
    if (!program) return {RunOutcome::NotFound, 0, {}};
    std::vector<std::string> argv_text;
    // The program sees its short name as argv[0], while the file that is started is the path found
    // above.
    argv_text.push_back(start.program);
    for (const auto& a : start.args) argv_text.push_back(a);
    // These pointers lead into the strings of `argv_text`, which must therefore be complete by
    // now: another push_back could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child changes folder, not this process, so other threads keep their working directory.
    if (start.working_dir) posix_spawn_file_actions_addchdir_np(&actions, start.working_dir->c_str());
    // Nothing of the program's beyond the standard streams reaches the helper.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // A fixed system PATH and no override of where it reads its configuration or loads code from.
    std::vector<std::string> env_text = helper_environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn returns the error number instead of setting errno, which is why `rc` is what
    // gets compared and turned into text below.
    int rc = posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The program can still vanish between the lookup and the start, so this case is reported like
    // a failed lookup.
    if (rc == ENOENT) return {RunOutcome::NotFound, 0, {}};
    if (rc != 0) return {RunOutcome::StartFailed, 0, std::strerror(rc)};
    int status = 0;
    // A signal handled by this process can interrupt the wait. Retrying on EINTR keeps the child's
    // status from being lost and the ended child from staying behind as a zombie.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {RunOutcome::StartFailed, 0, std::strerror(errno)};
    }
    if (WIFEXITED(status)) return {RunOutcome::Exited, WEXITSTATUS(status), {}};
    return {RunOutcome::Signaled, 0, {}};
}

namespace {

class HeadlessClipboard : public Clipboard {
  public:
    util::Status write_text(const std::string& text) override {
        *text_.lock() = text;
        // The text is already in memory at this point, so it can be read back even when writing
        // the file fails.
        if (const char* file = std::getenv("VEXALO_CLIPBOARD_FILE"); file != nullptr && *file != '\0') {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out) return util::err(std::string("无法写入 ") + file);
        }
        return {};
    }
    std::optional<std::string> text() const { return *text_.lock(); }

  private:
    util::Guarded<std::optional<std::string>> text_;
};

struct Clipboards {
    std::shared_ptr<Clipboard> installed;
    std::shared_ptr<HeadlessClipboard> headless = std::make_shared<HeadlessClipboard>();
};

util::Guarded<Clipboards>& clipboard_registry() {
    static util::Guarded<Clipboards> r;
    return r;
}

}  // namespace

void set_clipboard(std::shared_ptr<Clipboard> clipboard) {
    clipboard_registry().lock()->installed = std::move(clipboard);
}

util::Result<std::shared_ptr<Clipboard>> open_clipboard() {
    // The named guard holds the lock until the return, so the pointer tested is also the one
    // handed out.
    auto r = clipboard_registry().lock();
    if (r->installed) return r->installed;
    return std::shared_ptr<Clipboard>(r->headless);
}

std::optional<std::string> headless_clipboard_text() {
    std::shared_ptr<HeadlessClipboard> h = clipboard_registry().lock()->headless;
    return h->text();
}

}  // namespace platform
