#pragma once
// The page's Python runtime is too large to embed: its files lie in a data folder beside the
// program (<prefix>/share/vexalo/pyodide for <prefix>/bin/vexalo) and the application scheme serves
// them under /pyodide/ from there, so the page never loads them from another origin.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "shell/assets.hpp"
#include "util/result.hpp"

namespace shell {

// The request path prefix of the runtime's files.
inline constexpr std::string_view kRuntimePathPrefix = "/pyodide/";

// The data folder of a program at `executable`: ../share/vexalo/pyodide next to its folder.
std::filesystem::path runtime_dir_for_executable(const std::filesystem::path& executable);

// The data folder of the running program; empty when its own path cannot be read.
std::filesystem::path runtime_dir();

// A runtime file opened for serving: `head` holds the status, type and policy; when `fd` is open (200)
// the body is the file's first `size` bytes, read by the caller, who owns `fd`; else (404) the body
// is head.body.
struct RuntimeFile {
    AssetResponse head;
    int fd = -1;
    std::uint64_t size = 0;
};

// Opens the file a request path below /pyodide/ names, under the rules of serve_runtime_file; one
// open() and fstat(), nothing read. Nothing for a path outside the prefix.
std::optional<RuntimeFile> open_runtime_file(const std::filesystem::path& dir, std::string_view path,
                                             std::string_view policy);

// Serves a request path (without query) below /pyodide/ from `dir`: one plain file name of the
// runtime's kinds (.js, .wasm, .zip, .json), read from disk. Any other name under the prefix, or a
// missing file, is answered 404. Paths outside the prefix give nothing: the embedded page serves them.
// Every answer carries `policy`, the production content security policy, as the page's files do.
std::optional<AssetResponse> serve_runtime_file(const std::filesystem::path& dir, std::string_view path,
                                                std::string_view policy);

}  // namespace shell
