/*
 * Maps request paths under the runtime prefix to files in one flat folder. Opening does all the
 * checking: prefix, decoded name, extension, then the file itself, and yields either an open
 * descriptor with its size or a finished 404. Serving builds on that, reads the whole body into
 * memory and closes the descriptor. A caller that opens a file directly has to read and close it
 * itself.
 */
#include "shell/runtime_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "logging/logging.hpp"

namespace shell {

namespace {

constexpr std::string_view kRuntimeLogTarget = "vexalo_work_lib::shell";

// The file kinds of the runtime and their types; WebAssembly needs its own for streaming compilation.
std::optional<std::string> runtime_content_type(std::string_view name) {
    static constexpr std::pair<std::string_view, const char*> kTypes[] = {
        {".js", "text/javascript"},
        {".wasm", "application/wasm"},
        {".zip", "application/zip"},
        {".json", "application/json"},
    };
    for (const auto& [ext, type] : kTypes) {
        // The name must be longer than the extension, so ".js" alone has no type. The comparison
        // is case-sensitive: "a.JS" gets none either.
        if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) return std::string(type);
    }
    return std::nullopt;
}

// A file name the folder may hold: letters, digits, "_", "-" and ".", not starting with ".". No
// separator can appear, so nothing outside the folder is reachable.
bool plain_file_name(std::string_view name) {
    // Refusing a leading dot rules out "." and ".." as well as hidden files.
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

AssetResponse not_found(std::string key) {
    AssetResponse r;
    r.key = std::move(key);
    r.status = 404;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "未找到 Python 运行时文件";
    return r;
}

}  // namespace

std::filesystem::path runtime_dir_for_executable(const std::filesystem::path& executable) {
    // Works on the path text alone: /opt/v/bin/vexalo gives /opt/v/share/vexalo/pyodide, whether
    // or not that folder exists.
    return (executable.parent_path().parent_path() / "share" / "vexalo" / "pyodide").lexically_normal();
}

std::filesystem::path runtime_dir() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // The empty path is a valid result for callers: open_runtime_file answers 404 for it.
    if (ec || self.empty()) return {};
    return runtime_dir_for_executable(self);
}

std::optional<RuntimeFile> open_runtime_file(const std::filesystem::path& dir, std::string_view path,
                                             std::string_view policy) {
    if (path.substr(0, kRuntimePathPrefix.size()) != kRuntimePathPrefix) return std::nullopt;
    // Decoding comes before the name check, so an encoded separator is caught: "a%2Fb.js" becomes
    // "a/b.js" and is refused.
    std::string name = percent_decode(path.substr(kRuntimePathPrefix.size()));
    std::string key = std::string(kRuntimePathPrefix) + name;
    std::optional<std::string> type = runtime_content_type(name);
    RuntimeFile file;
    file.head.content_security_policy = std::string(policy);
    // Moves the key out, so it may run only once per call; both uses return at once. The
    // descriptor is still -1 here, which marks the result as a 404.
    auto missing = [&]() {
        AssetResponse r = not_found(std::move(key));
        r.content_security_policy = std::string(policy);
        file.head = std::move(r);
        return file;
    };
    if (dir.empty() || !plain_file_name(name) || !type) return missing();

    const std::filesystem::path full = dir / name;
    const int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // The checks look at the opened descriptor, not the path again, so type and size belong to the
    // very file that will be read. A directory with a fitting name is refused here.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        logging::warn(kRuntimeLogTarget, "Python 运行时文件不存在", {{"file", full.string()}});
        return missing();
    }
    file.fd = fd;
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.head.key = std::move(key);
    file.head.content_type = std::move(*type);
    return file;
}

std::optional<AssetResponse> serve_runtime_file(const std::filesystem::path& dir, std::string_view path,
                                                std::string_view policy) {
    std::optional<RuntimeFile> file = open_runtime_file(dir, path, policy);
    if (!file) return std::nullopt;
    // No descriptor means the head is already the complete 404 answer.
    if (file->fd < 0) return std::move(file->head);
    AssetResponse r = std::move(file->head);
    r.body.resize(static_cast<std::size_t>(file->size));
    std::size_t done = 0;
    while (done < r.body.size()) {
        // One read may return fewer bytes than asked, so the loop continues from the offset
        // reached. An interrupted call is retried; end of file or another error ends the loop.
        const ssize_t got = pread(file->fd, r.body.data() + done, r.body.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    close(file->fd);
    // A file that shrank after its size was taken, or a failed read, leaves the count short. A 404
    // is sent then, because the rest of the buffer would be zero bytes.
    if (done != r.body.size()) {
        AssetResponse missing = not_found(std::move(r.key));
        missing.content_security_policy = std::string(policy);
        return missing;
    }
    return r;
}

}  // namespace shell
