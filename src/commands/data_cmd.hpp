#pragma once
// Deletion routines of the data-management commands.
#include <filesystem>

#include "util/result.hpp"

namespace commands::data_cmd {

// Deletes a folder with everything in it; a missing folder is a success.
// Failure: "删除目录失败 <path>: <system error>".
util::Status remove_dir_if_exists(const std::filesystem::path& path);
// Deletes one file; a missing file is a success. Failure: "删除文件失败 <path>: <system error>".
util::Status remove_file_if_exists(const std::filesystem::path& path);

}  // namespace commands::data_cmd
