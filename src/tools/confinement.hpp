#pragma once
// Kernel confinement of the command lines a model chooses. Such a command runs under bubblewrap:
// the file system as it is, except that every protected root (the settings folder, config.toml and
// its backup, the master key file, the user's protected roots) is covered by an empty read-only
// place — an empty tmpfs for a folder, an empty read-only file for a file — so the command can
// neither read the stored secrets nor change the settings. Every folder above a protected root is
// a mount point of its own inside, so no rename or move of a parent can carry a protected place
// away from its cover, and no link can be put in its place. The command gets a process-ID
// namespace of its own, no capabilities, a minimal /dev with no host device, no device access
// anywhere else, and no variable, cookie file or socket that leads to the display, the session bus
// or the accessibility bus. It has a network namespace of its own (no abstract socket of ours, no
// way to the host's loopback) that slirp4netns joins to the outside. The program's own folders are
// read-only to it, and so are the places that load or run code at a later start of a shell, the
// desktop session, the window or a desktop helper (`later_run_places`), so nothing a command writes
// runs later outside the sandbox. A command the user approved on its card sees every other file
// as it is; one that runs unseen sees the file system read-only but for the folders the user
// authorised, the session's working folder and the temporary folders (`unseen_view`).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "tools/runner.hpp"
#include "util/result.hpp"

namespace tools::confinement {

// Shown on the approval card and written to the log when commands cannot be confined.
inline constexpr std::string_view kUnavailableReason = "命令隔离不可用：已改为逐条审批";

// The start of the approval reason when a user's protected folder, or a folder above it, is
// missing (followed by the protected folder), or when a symbolic link lies on the way to a
// protected place (followed by the link).
inline constexpr std::string_view kMissingRootReason = "受保护的目录不存在，命令无法完整隔离，请确认：";
inline constexpr std::string_view kLinkedRootReason =
    "受保护位置的路径中有符号链接，命令无法完整隔离，请确认：";
// The start of the approval reason when a file of the program's own (config.toml, its backup, the
// key file, a file of the settings folder) has a second hard link, followed by the file.
inline constexpr std::string_view kLinkedFileReason = "受保护的文件另有硬链接，命令无法完整隔离，请确认：";

// The approval reason when commands cannot have a network of their own (slirp4netns is missing or
// cannot serve a sandbox here): they would share ours, with the display's and the buses' abstract
// sockets and the host's loopback services.
inline constexpr std::string_view kNoNetworkReason =
    "命令无法获得独立的网络（slirp4netns 不可用），将能连到本机服务、会话总线与显示服务，请确认";

// Set (to any non-empty value) only by tests: confinement counts as unavailable.
inline constexpr const char* kForceUnavailableVariable = "VEXALO_TEST_NO_COMMAND_CONFINEMENT";
// Set (to any non-empty value) only by tests: a network of the command's own counts as unavailable.
inline constexpr const char* kForceNoNetworkVariable = "VEXALO_TEST_NO_COMMAND_NETWORK";

// Whether commands can be confined. Found out once per process, at the first question, by running a
// trivial confined command; the test variable is read on every call.
bool available();

// Every root a confined command must not see, in comparison form: the built-in ones and the user's
// protected roots of the file-access policy (when the policy cannot be read: the built-in ones).
std::vector<std::filesystem::path> protected_roots();

// Whether commands get a network namespace of their own joined to the outside by slirp4netns.
// Found out once per process (with `available()`), by running a trivial command so; the test
// variable is read on every call.
bool network_available();

// Why a command would not get every cover if it started now: a protected folder of the user, or a
// folder above it, is missing, a symbolic link lies on the way to a protected place (a command
// could put another link in its place), a file of the program's own has a second hard link, or
// commands cannot have a network of their own. Such a command waits for the user in every
// approval mode.
std::optional<std::string> uncovered_reason();

// What a command may change beside the covers: the file system as it is (`writable` empty), or
// read-only but for the listed folders and what lies below them.
struct View {
    std::optional<std::vector<std::filesystem::path>> writable;
    // In a read-only view: the home folder is read-only also where a listed folder (a temporary
    // one) holds it or names it; listed folders inside it are still writable.
    bool home_read_only = true;
};

// The view of a command that runs without a card: writable are the folders of the file-access
// tab (everything when all folders are authorised), `session_folder` and the temporary folders;
// the home folder stays read-only even where a temporary folder holds it.
View unseen_view(const std::optional<std::filesystem::path>& session_folder);

// A place that a shell, the desktop session, the window or a desktop helper reads at a later start
// and loads or runs code from. `make`: how a missing one is kept from being created — made now as
// an empty folder or an empty file (which those programs take as none), or not at all, where the
// mere presence of an empty one changes what runs (it is then covered only once it exists).
struct LaterPlace {
    std::filesystem::path path;
    enum Make { Folder, EmptyFile, OnlyExisting } make = Folder;
};
// The places for this user (HOME and the XDG base folders), each as the program names it.
std::vector<LaterPlace> later_run_places();

// The bubblewrap arguments (after the program name, up to and including "--") that cover `roots`.
// Every existing folder above a root, and every existing root, is first bound onto itself.
// Folders and files that do not exist are not covered, except that a missing protected file whose
// folder exists gets that folder replaced by a read-only copy of its listing, so the command
// cannot create the file either. `empty_file` is the source of the empty read-only file; it must
// lie in a covered folder so the command cannot change it. `read_only_folders` come in read-only,
// each with the folders above it as mount points of their own. In a read-only `view` every folder
// named stays a mount point of its own and takes the mode of the innermost writable folder (or the
// home folder) that holds it. `later_places` (existing ones) come in read-only in every view, each
// with the folders above it as mount points of their own.
std::vector<std::string> cover_arguments(const std::vector<std::filesystem::path>& roots,
                                         const std::filesystem::path& empty_file,
                                         const std::optional<std::filesystem::path>& working_dir,
                                         const std::vector<std::filesystem::path>& read_only_folders = {},
                                         const View& view = {},
                                         const std::vector<std::filesystem::path>& later_places = {});

// The name-server list a command in its own network uses: the host's, with the servers on the
// host's loopback (out of its reach) replaced by slirp4netns's forwarder.
std::string resolver_for_sandbox(std::string_view host_text);

// A confined command: bubblewrap's start, and the step that joins its network to the outside
// once it has started (none when commands share ours).
struct Confined {
    platform::ProgramStart start;
    std::optional<tools::StartStep> step;
};

// `start` wrapped to run confined over `protected_roots()`, the sockets of the desktop, the
// program's own folders and the later-run places, in `view`. A missing later-run place the command
// could create is made first (see LaterPlace). Fails only when the folders the covers need cannot
// be made.
util::Result<Confined> confine(const platform::ProgramStart& start, const View& view = {});

}  // namespace tools::confinement
