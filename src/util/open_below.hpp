#pragma once
// Opening a path below a folder's descriptor without letting a symbolic link lead elsewhere.
//
// Two uses: the program's own data folder, where every file is opened with no link followed
// below the folder (a command may write there, and a planted link must not carry a read or an
// append to another file), and the agent's file tools, which resolve a judged path from the
// descriptor of the folder that allowed it, so a folder swapped for a link after the judgement
// cannot redirect the work. Blocking; any thread.
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace util {

enum class LinkRule {
    // No symbolic link anywhere in the relative part, and no ".." above the folder.
    None,
    // Links are followed only while they stay below the folder (no absolute link, no ".." out of
    // it, no /proc magic link).
    Beneath,
};

// openat2 from `dir_fd` with `flags` (O_CLOEXEC is added) and `mode`; falls back to walking the
// components with O_NOFOLLOW when the kernel has no openat2 (then Beneath is as strict as None).
// Answers the descriptor, or -errno: ELOOP for a refused link, EXDEV for a way out of the folder.
int open_at_below(int dir_fd, const std::filesystem::path& relative, int flags, mode_t mode, LinkRule rule);

// The folder the program keeps its data in: $HOME/.vexalo, or ./.vexalo without a home folder
// (the same place as home::get_vexalo_root, which this layer cannot ask).
std::filesystem::path guarded_data_root();

// Opens `path`. When it lies below `base` (compared by components), `base` itself is opened as it
// is and everything below it with no link followed; the result must then be a regular file (or a
// folder, when `flags` ask for one). Elsewhere it is a plain open. Errors: the system's reason, or
// (kind Refused) "已拒绝打开符号链接: ", "已拒绝打开数据目录以外的路径: " (a ".." out of the
// folder) or "不是普通文件，已拒绝打开: ", each with the path.
Result<UniqueFd> open_no_links_below(const std::filesystem::path& base, const std::filesystem::path& path,
                                     int flags, mode_t mode = 0);

// open_no_links_below with the data folder as the base.
Result<UniqueFd> open_data_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// open_data_file for reading as a stdio stream ("rb"); null when it cannot be opened or is refused.
std::FILE* fopen_data_file(const std::filesystem::path& path);

// Replaces the file's content in place (created or truncated) through open_data_file. Errors: the
// system's reason, or the refusal.
Status write_data_file(const std::filesystem::path& path, std::string_view bytes);

// Where an open descriptor's file is now (its /proc/self/fd link), or an empty path.
std::filesystem::path descriptor_path(int fd);

}  // namespace util
