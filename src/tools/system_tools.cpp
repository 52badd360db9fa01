// System tools.
#include "tools/system_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <thread>

#include "file_manager/file_manager.hpp"
#include "home/home.hpp"
#include "platform/clipboard_reader.hpp"
#include "platform/platform.hpp"
#include "platform/screen_capture.hpp"
#include "platform/system_info.hpp"
#include "skills/skills.hpp"
#include "tools/confinement.hpp"
#include "tools/paths.hpp"
#include "tools/arguments.hpp"
#include "tools/runner.hpp"
#include "tools/mac_tools.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/unique_fd.hpp"
#include "util/uuid.hpp"

namespace tools::system_tools {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Carries out the tools that touch the machine itself: shell commands, the clipboard, system
// facts, screenshots with text recognition, and installed skills. Each exec function checks its
// arguments, does its work through the platform layer or the shared program runner, and turns
// failures into a ToolResult with a message. A command's folder is judged before the start, and
// the command is confined where that is available. A screenshot goes first into a private folder,
// is copied from there to its destination, and is read for text from the private copy. Long texts
// are cut to byte limits with a note of their full size.
constexpr std::size_t kStdoutShown = 30000;
constexpr std::size_t kStderrShown = 10000;
constexpr std::size_t kClipboardShown = 50000;
constexpr std::size_t kOcrShown = 20000;
// Kept beyond what is shown, so the cut can still step back to a character boundary.
constexpr std::size_t kCaptureMargin = 64;

// An empty first argument means the frontmost process. A target that is not running or has no
// windows ends the script with an error. The `try` around each window lets the others be minimised
// when one does not accept the attribute.
const char* kMinimizeScript = R"(on run argv
    set targetName to ""
    if (count of argv) > 0 then set targetName to item 1 of argv
    tell application "System Events"
        if targetName is "" then
            set targetName to name of first process whose frontmost is true
        end if
        if not (exists process targetName) then error "Target app is not running: " & targetName
        tell process targetName
            set windowCount to count of windows
            if windowCount is 0 then error "App has no windows to minimize: " & targetName
            repeat with i from 1 to windowCount
                try
                    set value of attribute "AXMinimized" of window i to true
                end try
            end repeat
        end tell
    end tell
    return "已最小化应用: " & targetName
end run)";

// Takes the image path as its first argument and prints the recognised lines. Each failure writes
// its cause to standard error and exits with a code from 2 to 5, which the caller reports as
// failed recognition. Blank lines are filtered out, so a picture without text still exits with 0
// and prints nothing readable.
const char* kOcrScript = R"(import AppKit
import Foundation
import Vision

let arguments = CommandLine.arguments
guard arguments.count > 1 else {
    FileHandle.standardError.write("Missing image path argument\n".data(using: .utf8)!)
    exit(2)
}
let imagePath = arguments[1]
guard let image = NSImage(contentsOfFile: imagePath) else {
    FileHandle.standardError.write("Unable to load image: \(imagePath)\n".data(using: .utf8)!)
    exit(3)
}
var rect = CGRect(origin: .zero, size: image.size)
guard let cgImage = image.cgImage(forProposedRect: &rect, context: nil, hints: nil) else {
    FileHandle.standardError.write("Unable to decode image data: \(imagePath)\n".data(using: .utf8)!)
    exit(4)
}
let request = VNRecognizeTextRequest()
request.recognitionLevel = .accurate
request.usesLanguageCorrection = true
request.minimumTextHeight = 0.01
let handler = VNImageRequestHandler(cgImage: cgImage, options: [:])
do {
    try handler.perform([request])
} catch {
    FileHandle.standardError.write("Text recognition failed: \(error.localizedDescription)\n".data(using: .utf8)!)
    exit(5)
}
let observations = (request.results ?? []).sorted { a, b in
    let topA = a.boundingBox.origin.y + a.boundingBox.size.height
    let topB = b.boundingBox.origin.y + b.boundingBox.size.height
    if abs(topA - topB) > 0.015 { return topA > topB }
    return a.boundingBox.origin.x < b.boundingBox.origin.x
}
let lines = observations.compactMap { $0.topCandidates(1).first?.string.trimmingCharacters(in: .whitespacesAndNewlines) }
    .filter { !$0.isEmpty }
print(lines.joined(separator: "\n"))
)";

// Both sizes are tested because `total` counts raw bytes while `text` has been repaired: 20000
// invalid bytes can grow to 60000 when each becomes a three-byte replacement character. The note
// gives the raw total, not the length of the text shown.
std::string shown_stream(const std::string& text, std::uint64_t total, std::size_t limit, const char* note) {
    if (total <= limit && text.size() <= limit) return text;
    std::string out(tools::cut_at_char_boundary(text, limit));
    out += std::string("\n\n[") + note + std::to_string(total) + " 字节]";
    return out;
}

std::string or_unknown(const std::optional<std::string>& v) { return v && !v->empty() ? *v : "未知"; }

// Prefers what the program said on standard error, then its standard output, and names the exit
// code only when both are blank, so the message is not empty.
std::string failure_detail(const tools::CommandOutput& out) {
    std::string detail = util::trim_copy(out.stderr_text);
    if (detail.empty()) detail = util::trim_copy(out.stdout_text);
    if (detail.empty()) detail = "退出码: " + std::to_string(out.exit_code);
    return detail;
}

// bubblewrap ends with 128 + N when the command it runs is ended by signal N; the command's own
// end by a signal is reported as -1, as for an unconfined command.
int confined_exit_code(int code) {
    constexpr int kSignalBase = 128;
    // Signal 9 arrives as 137 and becomes -1. 128 itself and codes from 193 up are passed on
    // unchanged.
    if (code > kSignalBase && code <= kSignalBase + 64) return -1;
    return code;
}

// A folder of the program's own for one picture, below the settings folder (covered for every
// command), removed with what it holds when it goes.
class PrivateFolder {
  public:
    explicit PrivateFolder(fs::path dir) : dir_(std::move(dir)) {}
    // The source must be left empty, or its destructor would delete the folder the new owner still
    // uses.
    PrivateFolder(PrivateFolder&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder() {
        // With an error code the removal reports failure without throwing, as a destructor must
        // not throw; a folder that cannot be removed is left behind.
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    fs::path image() const { return dir_ / "screen.png"; }

  private:
    fs::path dir_;
};

// The length is given outright so that the view covers exactly the eight bytes that open a PNG
// file.
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Returns a folder that holds a checked PNG and belongs to the caller: the picture lasts as long
// as the returned object. On failure nothing is handed over, and a folder already made is removed.
util::Result<PrivateFolder> take_private_picture(platform::Os os) {
    const fs::path base = home::get_settings_dir() / ".capture";
    std::error_code ec;
    // A folder that is already there is no error, so later calls use the same base.
    fs::create_directories(base, ec);
    if (ec) return util::err("创建截图目录失败: " + ec.message());
    ::chmod(base.c_str(), 0700);
    std::string pattern = (base / "shot-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place and makes the folder for the owner
    // alone. The path is therefore read from `pattern` only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) return util::err("创建截图目录失败: " + std::string(std::strerror(errno)));
    // From here on each early return removes the folder through the destructor.
    PrivateFolder folder{fs::path(pattern)};
    const fs::path image = folder.image();
    // Where the platform names a screenshot program, that is run, with 12 seconds and no cancel
    // flag; otherwise the root window is captured in this process.
    if (auto program = platform::screenshot_command(os, image)) {
        auto capture = tools::run_command_with_timeout_and_cancel(*program, 12s, nullptr);
        if (!capture) return util::err(capture.error());
        if (capture->exit_code != 0) return util::err(mac_tools::enrich_macos_permission_hint(failure_detail(*capture)));
    } else if (auto s = platform::capture_root_window(image); !s) {
        return util::err(s.error());
    }
    struct stat st {};
    // An exit code of 0 does not prove that a picture was made. lstat does not follow a link, so
    // only a regular file at this very name passes.
    if (::lstat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return util::err("截图命令执行成功但未生成文件");
    std::ifstream in(image, std::ios::binary);
    std::string head(kPngSignature.size(), '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than the signature makes the read fail and is refused like one with other
    // leading bytes.
    if (!in || head != kPngSignature) return util::err("截图不是 PNG 图像");
    return folder;
}

// Copies the open `from` into the open `to`.
util::Status copy_bytes(int from, int to) {
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        // A read or write broken off by a signal has moved no data and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::err(std::strerror(errno));
        if (n == 0) return {};
        // write may take less than it is given. If 40000 of 65536 bytes are taken, the next round
        // starts at offset 40000 with the remaining 25536.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return util::err(std::strerror(errno));
            off += w;
        }
    }
}

util::Result<util::UniqueFd> open_picture(const fs::path& image) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a link.
    util::UniqueFd in(::open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return util::err(std::strerror(errno));
    return in;
}

// Into the judged `target` of an authorised folder, through that folder's descriptor; an existing
// file there is replaced only when the user approved this call on its card.
util::Status copy_picture_to(const fs::path& image, const fs::path& target, bool approved_on_card) {
    auto in = VX_TRY(open_picture(image));
    VX_TRY(file_manager::hold_allowed_entry(target, true));
    // Without approval O_EXCL makes the open itself fail on an existing file, so no gap lies
    // between looking and creating. With approval the old content is cut off instead.
    const int flags = O_WRONLY | O_CREAT | (approved_on_card ? O_TRUNC : O_EXCL);
    auto out = file_manager::open_allowed(target, flags, 0644);
    if (!out) {
        // This look only chooses the message; the open above has already refused. symlink_status
        // does not follow links, so a dangling link counts as existing too.
        if (!approved_on_card && fs::exists(fs::symlink_status(target)))
            return util::err("目标文件已存在，覆盖需要用户确认: " + file_manager::path_to_string(target));
        return util::err(out.error());
    }
    VX_TRY(copy_bytes(in.get(), out->get()));
    // Closed by hand because a file system may report a late write error only at close. release()
    // gives up ownership first, so the descriptor is not closed twice.
    if (::close(out->release()) != 0) return util::err(std::strerror(errno));
    return {};
}

// Into a new file of the temporary folder, never through a link.
util::Status copy_picture_to_new(const fs::path& image, const fs::path& target) {
    auto in = VX_TRY(open_picture(image));
    // O_EXCL refuses any entry already at this name, links included, and mode 0600 keeps the
    // picture from other users.
    util::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return util::err(std::strerror(errno));
    VX_TRY(copy_bytes(in.get(), out.get()));
    if (::close(out.release()) != 0) return util::err(std::strerror(errno));
    return {};
}

}  // namespace

// Passes the command text to `sh -c` as a single argument, in the judged folder if there is one,
// with a limit of 30 seconds and the call's cancel flag. A run that could not be completed gives
// just the error; a command that ended by itself gives its exit code and output.
ToolResult exec_run_command(const app::Json& args, const ToolExecutionContext& ctx) {
    auto command = tools::text_arg(args, "command");
    if (!command) return ToolResult::fail(command.error());
    platform::ProgramStart start{"sh", {"-c", *command}, std::nullopt};
    auto dir = tools::resolve_command_working_directory(args, ctx.working_directory);
    if (!dir) return ToolResult::fail(dir.error());
    if (*dir) {
        // Judged again here, after any approval: a folder swapped for a link while the call waited
        // is judged where it now leads, and the command runs in the folder that was judged.
        auto canonical = tools::canonicalize_for_comparison(**dir);
        if (!canonical) return ToolResult::fail(canonical.error());
        if (auto allowed = tools::check_path_authorized(*canonical); !allowed) return ToolResult::fail(allowed.error());
        start.working_dir = *canonical;
    }
    // Asked once and kept, because the same answer decides below whether the exit code has to be
    // translated.
    const bool confined_run = confinement::available();
    std::optional<tools::StartStep> step;
    if (confined_run) {
        std::optional<fs::path> session_folder;
        // An empty session folder is treated like none.
        if (ctx.working_directory && !ctx.working_directory->empty()) session_folder = fs::path(*ctx.working_directory);
        // A call the user approved on its card gets the default view; any other gets the one built
        // for the session folder.
        const confinement::View view =
            ctx.approved_on_card ? confinement::View{} : confinement::unseen_view(session_folder);
        auto confined = confinement::confine(start, view);
        if (!confined) return ToolResult::fail(confined.error());
        // The confined start replaces the plain one. `step` is declared outside this block because
        // the runner is given a pointer to it.
        start = std::move(confined->start);
        step = std::move(confined->step);
    }
    // Allows 30064 and 10064 raw bytes. The totals still count everything, so the note about
    // cutting names the full size.
    tools::CaptureLimits capture{kStdoutShown + kCaptureMargin, kStderrShown + kCaptureMargin};
    auto run = tools::run_command_with_timeout_and_cancel(start, 30s, ctx.cancel_flag, capture,
                                                            step ? &*step : nullptr);
    if (!run) return ToolResult::fail(run.error());
    // Only a confined run encodes signals this way. An unconfined command that exits with 137 by
    // itself keeps that code.
    if (confined_run) run->exit_code = confined_exit_code(run->exit_code);
    std::string text = "退出码: " + std::to_string(run->exit_code);
    // The raw count decides whether a section appears, so a silent stream leaves no empty heading.
    if (run->stdout_bytes > 0)
        text += "\n\n标准输出:\n" + shown_stream(run->stdout_text, run->stdout_bytes, kStdoutShown, "输出已截断，共 ");
    if (run->stderr_bytes > 0)
        text += "\n\n标准错误:\n" + shown_stream(run->stderr_text, run->stderr_bytes, kStderrShown, "错误输出已截断，共 ");
    if (run->exit_code == 0) return ToolResult::ok(std::move(text));
    // A non-zero exit is not a success, yet it carries the whole text in both fields, so the
    // command's output is not lost.
    return ToolResult{text, text, false};
}

// An empty clipboard is a success with its own message. Text of exactly 50000 bytes is returned
// whole; longer text is cut at a character boundary, and the note gives the size before the cut.
ToolResult exec_read_clipboard() {
    auto reader = platform::open_clipboard_reader();
    if (!reader) return ToolResult::fail("无法访问剪贴板: " + reader.error());
    auto text = (*reader)->read_text();
    if (!text) return ToolResult::fail("读取剪贴板失败: " + text.error());
    if (text->empty()) return ToolResult::ok("剪贴板为空");
    if (text->size() <= kClipboardShown) return ToolResult::ok(std::move(*text));
    std::string out(tools::cut_at_char_boundary(*text, kClipboardShown));
    out += "\n\n[剪贴板内容已截断，共 " + std::to_string(text->size()) + " 字节]";
    return ToolResult::ok(std::move(out));
}

ToolResult exec_write_clipboard(const app::Json& args) {
    auto text = tools::text_arg(args, "text", false);
    if (!text) return ToolResult::fail(text.error());
    auto clipboard = platform::open_clipboard();
    if (!clipboard) return ToolResult::fail("无法访问剪贴板: " + clipboard.error());
    if (auto s = (*clipboard)->write_text(*text); !s) return ToolResult::fail("写入剪贴板失败: " + s.error());
    // The size is in bytes, not characters: "你好" counts as 6.
    return ToolResult::ok("已写入剪贴板，共 " + std::to_string(text->size()) + " 字节");
}

// Gathers one snapshot and writes it as text. Facts the platform could not supply appear as
// unknown, which also covers those reported as empty strings.
ToolResult exec_get_system_info() {
    platform::SystemSnapshot s = platform::system_snapshot();
    using tools::format_size;
    // These differences are unsigned. If the part were larger than the total, a plain subtraction
    // would wrap to a huge number; the comparison gives 0 instead. Swap and disks are treated the
    // same way below.
    std::uint64_t available = s.memory_total > s.memory_used ? s.memory_total - s.memory_used : 0;
    std::uint64_t swap_used = s.swap_total > s.swap_free ? s.swap_total - s.swap_free : 0;
    std::string out = "操作系统: " + (s.os_name ? *s.os_name : std::string("Darwin")) + " " + or_unknown(s.os_version) +
                      " (内核 " + or_unknown(s.kernel_release) + ")\n架构: " + platform::build_architecture() +
                      "\n主机名: " + or_unknown(s.host_name) + "\n\nCPU: " + or_unknown(s.cpu_brand) + " (" +
                      std::to_string(s.cpu_count) + " 核)\n\n内存:\n  总计: " + format_size(s.memory_total) +
                      "\n  已用: " + format_size(s.memory_used) + "\n  可用: " + format_size(available) +
                      "\n\n交换分区:\n  总计: " + format_size(s.swap_total) + "\n  已用: " + format_size(swap_used) +
                      "\n\n磁盘:\n";
    for (std::size_t i = 0; i < s.disks.size(); ++i) {
        const auto& d = s.disks[i];
        std::uint64_t used = d.total_bytes > d.available_bytes ? d.total_bytes - d.available_bytes : 0;
        if (i) out += "\n";
        out += "  " + d.mount_point + " — 总计: " + format_size(d.total_bytes) + ", 已用: " + format_size(used) +
               ", 可用: " + format_size(d.available_bytes);
    }
    return ToolResult::ok(std::move(out));
}

// Arguments and destination are judged before anything happens on screen, so a bad call minimises
// nothing and takes no picture. After that come the optional minimising, the capture, the copy to
// the destination and the text recognition. A failure up to the copy fails the call; a failed
// recognition is only reported in its section.
ToolResult exec_take_screenshot(const app::Json& args, const ToolExecutionContext& ctx) {
    bool extract_text = tools::bool_arg(args, "extract_text").value_or(true);
    bool minimize = tools::bool_arg(args, "minimize_app_before_capture").value_or(false);
    // Used when the argument is missing or null.
    std::int64_t wait_ms = 300;
    if (args.is_object() && args.contains("wait_ms_after_minimize") && !args["wait_ms_after_minimize"].is_null()) {
        const app::Json& w = args["wait_ms_after_minimize"];
        if (w.is_number_unsigned()) {
            // Checked before the cast, as a larger value would not fit the signed type and could
            // turn negative.
            if (w.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                return ToolResult::fail("参数 wait_ms_after_minimize 必须是整数");
            wait_ms = static_cast<std::int64_t>(w.get<std::uint64_t>());
        } else if (w.is_number_integer()) {
            wait_ms = w.get<std::int64_t>();
        } else {
            return ToolResult::fail("参数 wait_ms_after_minimize 必须是整数");
        }
        // Both ends are allowed: 0 and 5000 pass, -1 and 5001 do not.
        if (wait_ms < 0 || wait_ms > 5000) return ToolResult::fail("参数 wait_ms_after_minimize 必须在 0 到 5000 之间");
    }
    auto app_name_arg = tools::optional_text_arg(args, "minimize_app_name");
    if (!app_name_arg) return ToolResult::fail(app_name_arg.error());
    // A name of blanks becomes empty, which the script takes as the frontmost application.
    std::string app_name = *app_name_arg ? util::trim_copy(**app_name_arg) : "";
    auto path_arg = tools::optional_text_arg(args, "path");
    if (!path_arg) return ToolResult::fail(path_arg.error());

    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    // The asked path is judged here and written only through the judged folder's descriptor, so a
    // link planted there after the check leads nowhere.
    std::optional<fs::path> target;
    fs::path shown;
    // A missing or blank path leaves `target` empty, and that later selects the copy into the
    // temporary folder.
    if (*path_arg && !util::is_blank(**path_arg)) {
        fs::path resolved = tools::resolve_path(util::trim(**path_arg), ctx.working_directory);
        fs::path parent = resolved.parent_path();
        // The file usually does not exist yet, so the nearest folder that does is judged first.
        fs::path checked = tools::find_existing_ancestor(parent.empty() ? resolved : parent);
        if (auto s = tools::check_path_authorized(checked); !s) return ToolResult::fail("截图保存路径" + s.error());
        struct stat st;
        // Looked at before canonicalising, which would follow the link and hide that the named
        // path was one.
        if (::lstat(resolved.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return ToolResult::fail("截图保存路径是符号链接，出于安全考虑已拒绝: " + file_manager::path_to_string(resolved));
        auto canonical = tools::canonicalize_for_comparison(resolved);
        if (!canonical) return ToolResult::fail("截图保存路径" + canonical.error());
        // The first check covered an existing ancestor only; this one covers the full path, the
        // one later written to.
        if (auto s = tools::check_path_authorized(*canonical); !s) return ToolResult::fail("截图保存路径" + s.error());
        // The root has no parent folder or file name to write to.
        if (*canonical == canonical->root_path()) return ToolResult::fail("截图保存路径无法获取父目录");
        target = *canonical;
        shown = *canonical;
    } else {
        auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        // The time goes down to seconds only; the random part keeps two pictures of the same
        // second apart.
        shown = temp / ("vexalo-screenshot-" + util::time_format::local_strftime(now, "%Y%m%d-%H%M%S") + "-" +
                        util::uuid_v4() + ".png");
    }

    std::vector<std::string> notes;
    if (minimize) {
        // The name is passed as an argument and not put into the script text, so quotes in it
        // cannot change the script.
        auto minimized = mac_tools::run_macos_applescript(kMinimizeScript, {app_name}, 10s);
        if (!minimized) return ToolResult::fail(minimized.error());
        std::string note = util::trim_copy(*minimized);
        if (note.empty()) note = app_name.empty() ? "已最小化前台应用" : "已最小化应用: " + app_name;
        notes.push_back(note);
        // The pause belongs to the minimising; without that step `wait_ms` has no effect.
        if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }

    // The picture is taken into a folder of the program's own that no command can see, then
    // copied out; the recognition reads the private copy.
    auto taken = take_private_picture(platform::current_os());
    if (!taken) return ToolResult::fail("截图失败: " + taken.error());
    // `taken` owns the folder until the function returns, so the picture is still there for the
    // recognition below and is removed afterwards on every path.
    const PrivateFolder& shot = *taken;
    // An asked path goes through the authorised folder and may replace a file if approved; the
    // generated name must be new.
    util::Status copied = target ? copy_picture_to(shot.image(), *target, ctx.approved_on_card)
                                 : copy_picture_to_new(shot.image(), shown);
    if (!copied) return ToolResult::fail("保存截图失败: " + copied.error());
    const fs::path image = shot.image();
    platform::Os os = platform::current_os();

    std::vector<std::string> sections = {"截图已保存: " + file_manager::path_to_string(shown)};
    for (auto& n : notes) sections.push_back(std::move(n));
    if (!extract_text) {
        sections.push_back("OCR: 已跳过（extract_text=false）");
    } else {
        fs::path script = temp / ("vexalo-image-ocr-" + std::to_string(::getpid()) + "-" + util::uuid_v4() + ".swift");
        platform::OcrCommand ocr = platform::ocr_command(os, script, image);
        std::string section;
        bool ready = true;
        if (ocr.needs_script) {
            std::ofstream out(script, std::ios::binary | std::ios::trunc);
            out << kOcrScript;
            // Closed before the test because buffered text may be written out only now, and a full
            // disk would show up here.
            out.close();
            if (!out) {
                section = "OCR 失败: 写入 OCR 脚本失败: " + std::string(std::strerror(errno));
                ready = false;
            }
        }
        if (ready) {
            // Runs without a cancel flag, so only its end or the 30 seconds stop it.
            auto run = tools::run_command_with_timeout_and_cancel(ocr.start, 30s, nullptr);
            // Removed before the result is looked at, so a time-out and a failed run clear the
            // script away too.
            if (ocr.needs_script) fs::remove(script, ec);
            if (!run) {
                section = "OCR 失败: " + run.error();
            } else if (run->exit_code != 0) {
                section = "OCR 失败: " + failure_detail(*run);
            } else {
                std::string text = util::trim_copy(run->stdout_text);
                if (text.empty()) section = "OCR: 未识别到可读文本";
                else if (text.size() <= kOcrShown) section = "OCR 文本:\n" + text;
                else
                    section = "OCR 文本（已截断，共 " + std::to_string(text.size()) + " 字节）:\n" +
                              std::string(tools::cut_at_char_boundary(text, kOcrShown));
            }
        } else if (ocr.needs_script) {
            // Reached when the script could not be written; whatever part of it exists is removed.
            fs::remove(script, ec);
        }
        // A failed recognition is reported here as text and the call still succeeds, since the
        // picture has been saved.
        sections.push_back(std::move(section));
    }
    std::string out;
    // Sections are separated by a blank line, with none before the first.
    for (std::size_t i = 0; i < sections.size(); ++i) out += (i ? "\n\n" : "") + sections[i];
    return ToolResult::ok(std::move(out));
}

// Having no skills is a success with a hint, not a failure; only an unreadable installation fails.
ToolResult exec_list_skills() {
    auto installed = skills::installed_plugins();
    if (!installed) return ToolResult::fail("读取已安装技能失败: " + installed.error());
    if (installed->empty()) return ToolResult::ok("当前没有已安装技能。请先在插件中心安装后再使用。");
    std::string out = "共 " + std::to_string(installed->size()) + " 个已安装技能:\n";
    for (const auto* item : *installed)
        out += "\n- [" + item->id + "] " + item->name + " (" + item->skill_name + ") v" + item->version + " | " +
               item->category + " | " + item->description;
    return ToolResult::ok(std::move(out));
}

ToolResult exec_load_skill(const app::Json& args) {
    auto key = tools::text_arg(args, "skill");
    if (!key) return ToolResult::fail(key.error());
    // The argument may be present yet hold only blanks, which would leave an empty key after
    // trimming.
    if (util::is_blank(*key)) return ToolResult::fail("参数 skill 不能为空");
    auto skill = skills::load_installed_skill(util::trim(*key));
    if (!skill) return ToolResult::fail(skill.error());
    // A reference into `skill`, which must stay alive until the text has been put together.
    const auto& item = *skill->item;
    return ToolResult::ok("技能: " + item.name + " (" + item.skill_name + ")\n版本: " + item.version + "\n分类: " +
                          item.category + "\n作者: " + item.author + "\n\n" + skill->body);
}

}  // namespace tools::system_tools
