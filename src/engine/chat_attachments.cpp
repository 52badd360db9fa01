// The session's working folder, the folders attachments may come from, and the attachments' text
// as the model is sent it.
#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>

#include "engine/chat.hpp"
#include "file_manager/file_manager.hpp"
#include "home/home.hpp"
#include "session/task.hpp"
#include "util/private_files.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"

namespace engine {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxAttachmentBytes = 102400;
constexpr std::uintmax_t kMaxAttachmentTotalBytes = 307200;

std::string attachment_path_text(const fs::path& p) {
    return util::utf8_lossy(p.string());
}

}  // namespace

// ---- working folder and attachments ----

util::Result<fs::path> ensure_session_workspace_dir(std::string_view session_id) {
    fs::path dir = home::get_vexalo_dir() / "workspace" / fs::path(std::string(session_id));
    std::error_code ec;
    util::create_private_directories(dir, ec);
    if (ec) return util::err("创建会话工作目录失败 " + attachment_path_text(dir) + ": " + ec.message());
    return dir;
}

util::Result<std::vector<fs::path>> collect_attachment_allowed_roots(
    const std::optional<fs::path>& workspace_dir) {
    auto roots = file_manager::list_effective_root_paths();
    if (!roots.ok()) return util::prefixed("读取授权目录失败: ", roots.take_error());
    std::vector<fs::path> out;
    for (const fs::path& root : *roots) file_manager::push_unique_path(out, root);
    if (workspace_dir) {
        std::error_code ec;
        fs::path canonical = fs::canonical(*workspace_dir, ec);
        file_manager::push_unique_path(out, ec ? *workspace_dir : canonical);
    }
    return out;
}

namespace {

std::string skip_note(const std::string& message) {
    return "[" + message + "，已跳过]";
}

// Whether the file's canonical path lies in one of the allowed roots (each compared canonically
// when it can be resolved).
bool inside_roots(const fs::path& canonical, const std::vector<fs::path>& roots) {
    std::vector<fs::path> resolved;
    resolved.reserve(roots.size());
    for (const fs::path& root : roots) {
        std::error_code ec;
        fs::path c = fs::canonical(root, ec);
        resolved.push_back(ec ? root : c);
    }
    return file_manager::path_in_roots(canonical, resolved);
}

// Whether the first bytes of a file already show that it is not UTF-8 text: a NUL byte, or bytes
// that are not UTF-8 apart from a character cut off at the end of the sample.
bool head_is_not_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (head.find('\0') != std::string::npos) return true;
    for (std::size_t cut = 0; cut < 4 && cut <= head.size(); ++cut) {
        if (util::is_valid_utf8(std::string_view(head).substr(0, head.size() - cut))) return false;
    }
    return true;
}

// The text of a file that is not UTF-8 but GB18030 (GBK, GB2312): every byte decodes and no
// control character but the usual white space appears. Anything else (a NUL, an image's header,
// an invalid sequence) is not text.
std::optional<std::string> gb18030_text(const std::string& bytes) {
    if (bytes.find('\0') != std::string::npos) return std::nullopt;
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string in = bytes;
    std::string out(in.size() * 2 + 16, '\0');  // a GB18030 character never grows past twice in UTF-8
    char* src = in.data();
    std::size_t src_left = in.size();
    char* dst = out.data();
    std::size_t dst_left = out.size();
    const std::size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1) || src_left != 0) return std::nullopt;
    out.resize(out.size() - dst_left);
    for (unsigned char c : out)
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F) return std::nullopt;
    return out;
}

}  // namespace

std::vector<std::string> attachments_not_text(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const std::string& given : paths) {
        std::error_code ec;
        fs::path canonical = fs::canonical(fs::path(given), ec);
        if (ec || !fs::is_regular_file(canonical, ec)) continue;
        const auto access = file_manager::check_path_access(canonical).kind;
        if (access == file_manager::AccessCheckResult::Denied || access == file_manager::AccessCheckResult::Error)
            continue;
        std::uintmax_t size = fs::file_size(canonical, ec);
        if (ec) continue;
        // The same judgement as the reading: a large file by its first bytes, a small one whole.
        if (size > kMaxAttachmentBytes) {
            if (head_is_not_text(canonical)) out.push_back(given);
            continue;
        }
        auto bytes = util::read_file(canonical);
        if (!bytes) continue;
        if (!util::is_valid_utf8(*bytes) && !gb18030_text(*bytes)) out.push_back(given);
    }
    return out;
}

util::Result<std::string> read_attachment_contents(const std::vector<std::string>& attachments,
                                                   const fs::path& workspace_dir) {
    if (attachments.empty()) return std::string();
    std::vector<std::string> blocks;
    blocks.reserve(attachments.size());
    std::uintmax_t total = 0;
    std::optional<std::vector<fs::path>> roots;  // read once, when a file first needs them

    for (const std::string& attachment : attachments) {
        fs::path path(attachment);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) {
            blocks.push_back("[附件 " + attachment + " 无法读取]");
            continue;
        }
        fs::path canonical = fs::canonical(path, ec);
        if (ec) {
            blocks.push_back(skip_note("附件无法读取：" + attachment_path_text(path) + "，请确认文件存在且可访问"));
            continue;
        }
        std::string shown = attachment_path_text(canonical);
        file_manager::AccessCheckResult access = file_manager::check_path_access(canonical);
        if (access.kind == file_manager::AccessCheckResult::Error) {
            blocks.push_back(skip_note("读取文件权限失败: " + access.message));
            continue;
        }
        if (access.kind == file_manager::AccessCheckResult::Denied) {
            blocks.push_back(skip_note("附件未授权：" + access.message));
            continue;
        }
        if (access.kind == file_manager::AccessCheckResult::NeedsAuthorization) {
            if (!roots) {
                roots = VX_TRY(collect_attachment_allowed_roots(workspace_dir));
            }
            if (roots->empty()) {
                blocks.push_back(skip_note("未授权：尚未授权任何目录，请前往 设置 > 文件权限"));
                continue;
            }
            if (!inside_roots(canonical, *roots)) {
                blocks.push_back(
                    skip_note("附件未授权：" + shown +
                              " 不在默认授权目录/历史授权目录/会话工作目录内，请前往 设置 > 文件权限"));
                continue;
            }
        }
        std::uintmax_t size = fs::file_size(canonical, ec);
        if (ec) {
            blocks.push_back("[附件 " + shown + " 无法读取]");
            continue;
        }
        // A large image or PDF is skipped for not being text, which is its real reason; only a text
        // file is skipped for its size.
        if (size > kMaxAttachmentBytes && head_is_not_text(canonical)) {
            blocks.push_back("[附件 " + shown + " 是二进制文件，无法作为文本读取]");
            continue;
        }
        if (size > kMaxAttachmentBytes) {
            blocks.push_back("[附件 " + shown + " 文件过大 (" + std::to_string(size) + " bytes)，已跳过]");
            continue;
        }
        if (total + size > kMaxAttachmentTotalBytes) {
            blocks.push_back("[附件 " + shown + " 超出附件总大小上限 (" +
                             std::to_string(kMaxAttachmentTotalBytes) + " bytes)，已跳过]");
            continue;
        }
        auto text = util::read_utf8_file(canonical);
        if (!text) {
            // A Chinese text saved by an older editor is GB18030 (GBK): read as text all the same.
            auto bytes = util::read_file(canonical);
            auto decoded = bytes ? gb18030_text(*bytes) : std::nullopt;
            if (!decoded) {
                blocks.push_back("[附件 " + shown + " 是二进制文件，无法作为文本读取]");
                continue;
            }
            text = std::move(*decoded);
        }
        std::string file_name = canonical.filename().string();
        if (!util::is_valid_utf8(file_name)) file_name = attachment;
        blocks.push_back("<file name=\"" + file_name + "\">\n" + *text + "\n</file>");
        total += size;
    }

    std::string out = "\n\n以下是用户提供的附件内容:\n";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += blocks[i];
    }
    return out;
}

util::Result<std::vector<std::string>> list_attachment_allowed_roots(
    const std::optional<std::string>& session_id) {
    auto lists = file_manager::load_access_lists();
    if (!lists.ok()) return util::prefixed("读取文件权限失败: ", lists.take_error());
    if (lists->allow_all_directories) return std::vector<std::string>{};
    std::optional<fs::path> workspace;
    if (session_id && !util::is_blank(*session_id)) {
        auto id = VX_TRY(session::resolve_session_id(util::trim_copy(*session_id)));
        workspace = VX_TRY(ensure_session_workspace_dir(id));
    }
    auto roots = VX_TRY(collect_attachment_allowed_roots(workspace));
    std::vector<std::string> texts;
    texts.reserve(roots.size());
    for (const fs::path& root : roots) texts.push_back(attachment_path_text(root));
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

}  // namespace engine
