#include "shell/runtime_files.hpp"

#include <fstream>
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
        if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) return std::string(type);
    }
    return std::nullopt;
}

// A file name the folder may hold: letters, digits, "_", "-" and ".", not starting with ".". No
// separator can appear, so nothing outside the folder is reachable.
bool plain_file_name(std::string_view name) {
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
    return (executable.parent_path().parent_path() / "share" / "vexalo" / "pyodide").lexically_normal();
}

std::filesystem::path runtime_dir() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return {};
    return runtime_dir_for_executable(self);
}

namespace {

std::optional<AssetResponse> read_runtime_file(const std::filesystem::path& dir, std::string_view path) {
    if (path.substr(0, kRuntimePathPrefix.size()) != kRuntimePathPrefix) return std::nullopt;
    std::string name = percent_decode(path.substr(kRuntimePathPrefix.size()));
    std::string key = std::string(kRuntimePathPrefix) + name;
    std::optional<std::string> type = runtime_content_type(name);
    if (dir.empty() || !plain_file_name(name) || !type) return not_found(std::move(key));

    std::ifstream in(dir / name, std::ios::binary);
    if (!in) {
        logging::warn(kRuntimeLogTarget, "Python 运行时文件不存在", {{"file", (dir / name).string()}});
        return not_found(std::move(key));
    }
    // The runtime's module is 10 MB: read in one piece into a body of its size, not byte by byte.
    AssetResponse r;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0) return not_found(std::move(key));
    r.body.resize(static_cast<std::size_t>(size));
    in.read(r.body.data(), size);
    if (in.gcount() != size) return not_found(std::move(key));
    r.key = std::move(key);
    r.content_type = std::move(*type);
    return r;
}

}  // namespace

std::optional<AssetResponse> serve_runtime_file(const std::filesystem::path& dir, std::string_view path,
                                                std::string_view policy) {
    std::optional<AssetResponse> r = read_runtime_file(dir, path);
    if (r) r->content_security_policy = std::string(policy);
    return r;
}

}  // namespace shell
