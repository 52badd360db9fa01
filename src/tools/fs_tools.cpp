// File-system tools. Each executor judges a path in its comparison form and then acts on exactly
// that form through descriptors (file_manager::open_allowed and hold_allowed_entry): the folder
// found from the allowed root must be the folder judged, so a folder swapped for a link between the
// check and the work cannot redirect a read or a write elsewhere.
#include "tools/fs_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "file_manager/file_manager.hpp"
#include "tools/paths.hpp"
#include "tools/folder_copy.hpp"
#include "tools/arguments.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/excerpt.hpp"

namespace tools::fs_tools {

namespace {

namespace fs = std::filesystem;
using tools::text_arg;
using file_manager::path_to_string;

// The limit counts bytes, not characters. The truncation notice in exec_read_file spells the
// number out in its text, so the two have to change together.
constexpr std::size_t kReadShowLimit = 50000;
// A request with 64 edits is accepted; the 65th makes apply_update_file_edits refuse the whole
// request before it looks at any of them.
constexpr std::size_t kMaxEdits = 64;

std::string os_error(int code) { return std::strerror(code); }

// stat follows links, so a link whose target is gone counts as absent here, as does a path that
// cannot be examined. Callers that must notice such a link ask is_link as well.
bool exists_following(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// lstat looks at the entry itself, so this is true even for a link that points nowhere. Only the
// last component is examined; links higher up in the path are still followed.
bool is_link(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The comparison form of a path that passed the policy; the error text is the policy's.
util::Result<fs::path> authorized(const fs::path& p) {
    // The policy has to judge the very form that is returned. Callers go on with the returned path
    // and keep the original one for messages; acting on `p` again would act on something that was
    // not judged.
    auto canonical = VX_TRY(tools::canonicalize_for_comparison(p));
    VX_TRY(tools::check_path_authorized(canonical));
    return canonical;
}

// Where an entry itself lives (its last component not followed): what a move or delete acts on.
util::Result<fs::path> entry_location(const fs::path& p) {
    // A bare name such as "a" has an empty parent, which stands for the current folder. For
    // "/w/link" the parent "/w" is resolved and "link" is put back untouched, so the result names
    // the link and not its target. Nothing is authorised here; callers do that themselves.
    fs::path parent = p.parent_path();
    if (parent.empty()) parent = ".";
    auto place = VX_TRY(tools::canonicalize_for_comparison(parent));
    return place / p.filename();
}

util::Result<std::string> read_all(const fs::path& p) {
    auto opened = VX_TRY(file_manager::open_allowed(p, O_RDONLY));
    // After release() the descriptor belongs to this function, so every way out below has to close
    // it by hand.
    int fd = opened.release();
    std::string text;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close may overwrite it before the text is built.
            int code = errno;
            ::close(fd);
            return util::err(os_error(code));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The edit tools write back what they read, so the whole content is checked before it is handled
// as text. Copying uses read_all directly and therefore takes any bytes.
util::Result<std::string> read_utf8(const fs::path& p) {
    auto text = VX_TRY(read_all(p));
    if (!util::is_valid_utf8(text)) return util::err("stream did not contain valid UTF-8");
    return text;
}

// Written in place through the judged folder's descriptor; never through a link. `mode`, when
// given, is set on the descriptor written.
util::Status write_whole(const fs::path& p, std::string_view content, std::optional<mode_t> mode = std::nullopt) {
    // O_TRUNC empties an existing file as soon as it is opened, so callers finish their checks and
    // build the complete new content before they call. The mode 0666, reduced by the umask,
    // matters only when the file is created.
    auto opened = VX_TRY(file_manager::open_allowed(p, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    int fd = opened.release();
    std::size_t off = 0;
    // write may take fewer bytes than offered, so the loop goes on from `off`: if 6 of 10 bytes
    // are taken, the next call offers the 4 from offset 6. Empty content skips the loop and leaves
    // an empty file.
    while (off < content.size()) {
        ssize_t w = ::write(fd, content.data() + off, content.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            int code = errno;
            ::close(fd);
            return util::err(os_error(code));
        }
        off += static_cast<std::size_t>(w);
    }
    // The mode given to open is cut by the umask and ignored for a file that already exists, so an
    // exact mode has to be set separately. Failing to set it does not fail the write.
    if (mode) (void)::fchmod(fd, *mode);
    // Some file systems report a delayed write error only at close, so success is not claimed
    // until close has succeeded.
    if (::close(fd) != 0) return util::err(os_error(errno));
    return {};
}

// The missing folders above a judged path, made one by one from its root's descriptor.
util::Status make_parents(const fs::path& canonical) {
    // Only the creation of the folders is wanted here, so the held entry is dropped. Callers open
    // or hold the path again for the actual work.
    VX_TRY(file_manager::hold_allowed_entry(canonical, true));
    return {};
}

// Loads a file for the two edit tools and returns its judged path with its text. The path is
// authorised before stat, so a path outside the policy gets the policy's refusal and not an answer
// about whether it exists.
util::Result<std::pair<fs::path, std::string>> existing_text_file(const fs::path& p) {
    auto canonical = VX_TRY(authorized(p));
    struct stat st;
    if (::stat(canonical.c_str(), &st) != 0) return util::err("文件不存在: " + path_to_string(p));
    // Folders, pipes and devices stop here; opening a pipe for reading could otherwise block until
    // something writes to it.
    if (!S_ISREG(st.st_mode)) return util::err("目标不是文件: " + path_to_string(p));
    auto text = VX_TRY_PREFIXED("读取文件失败（仅支持 UTF-8 文本）: ", read_utf8(canonical));
    return std::make_pair(canonical, std::move(text));
}

std::string json_type_name(const app::Json& j) {
    if (j.is_null()) return "null";
    if (j.is_boolean()) return "a boolean";
    if (j.is_number()) return "a number";
    if (j.is_string()) return "a string";
    if (j.is_array()) return "a sequence";
    // What is left after the tests above is an object, which the messages call a map.
    return "a map";
}

util::Result<std::string> read_string_field(const app::Json& j, const char* name) {
    if (!j.is_string()) return util::err("invalid type: " + json_type_name(j) + ", expected a string for `" + name + "`");
    return j.get<std::string>();
}

util::Result<std::uint64_t> read_u64_field(const app::Json& j, const char* name) {
    // The unsigned test comes first so that a value too large for int64 is never read as signed.
    // Thus 0 and 7 pass, while -1 and the fraction 2.5 are refused.
    if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<std::int64_t>() >= 0))
        return util::err("invalid type: " + json_type_name(j) + ", expected u64 for `" + name + "`");
    return j.get<std::uint64_t>();
}

// Accepts an edit in two shapes: an array in the order old_text, new_text, replace_all, or an
// object with those keys. `index` counts from 0 in these messages, whereas apply_update_file_edits
// numbers edits from 1.
util::Result<UpdateFileEditInput> read_edit(const app::Json& j, std::size_t index) {
    std::string at = "edits[" + std::to_string(index) + "]: ";
    UpdateFileEditInput e;
    if (j.is_array()) {
        // The third element is optional: ["a", "b"] is a valid edit whose replace_all stays false.
        if (j.size() < 2 || j.size() > 3)
            return util::err(at + "invalid length " + std::to_string(j.size()) + ", expected struct UpdateFileEditInput with 3 elements");
        auto o = VX_TRY_PREFIXED(at, read_string_field(j[0], "old_text"));
        auto n = VX_TRY_PREFIXED(at, read_string_field(j[1], "new_text"));
        e.old_text = o;
        e.new_text = n;
        if (j.size() == 3) {
            if (!j[2].is_boolean()) return util::err(at + "invalid type: " + json_type_name(j[2]) + ", expected a boolean");
            e.replace_all = j[2].get<bool>();
        }
        return e;
    }
    if (!j.is_object()) return util::err(at + "invalid type: " + json_type_name(j) + ", expected struct UpdateFileEditInput");
    if (!j.contains("old_text")) return util::err(at + "missing field `old_text`");
    if (!j.contains("new_text")) return util::err(at + "missing field `new_text`");
    auto o = VX_TRY_PREFIXED(at, read_string_field(j["old_text"], "old_text"));
    auto n = VX_TRY_PREFIXED(at, read_string_field(j["new_text"], "new_text"));
    e.old_text = o;
    e.new_text = n;
    // Leaving the key out keeps the default false, but an explicit null is not a boolean and is
    // refused.
    if (j.contains("replace_all")) {
        if (!j["replace_all"].is_boolean())
            return util::err(at + "invalid type: " + json_type_name(j["replace_all"]) + ", expected a boolean");
        e.replace_all = j["replace_all"].get<bool>();
    }
    return e;
}

// Counts matches that do not overlap, because the search resumes behind each match: "aa" occurs
// once in "aaa". The needle must not be empty, since the position would then never advance and the
// loop would not end.
std::size_t count_occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++count;
    return count;
}

std::string mtime_text(const struct stat& st) {
    return util::time_format::local_strftime(st.st_mtim.tv_sec, "%Y-%m-%d %H:%M:%S");
}

}  // namespace

ToolResult exec_list_directory(const app::Json& args, const ToolExecutionContext& ctx) {
    auto path = text_arg(args, "path");
    if (!path) return ToolResult::fail(path.error());
    std::string text = path_to_string(tools::resolve_path(*path, ctx.working_directory));
    // One page at most: a folder of a million files would otherwise hand the model its whole listing.
    auto page = file_manager::list_directory_page(text, 0, file_manager::kMaxDirectoryPage);
    if (!page) return ToolResult::fail(page.error());
    std::string out = "目录: " + text + "\n共 " + std::to_string(page->total) + " 个条目:\n";
    // Any type other than "folder" is listed as a file. A missing size or time leaves its column
    // blank without dropping the entry.
    for (const auto& e : page->entries) {
        out += "\n";
        out += e.type == "folder" ? "[目录]" : "[文件]";
        out += " " + e.name + " " + (e.size_bytes ? tools::format_size(*e.size_bytes) : "") + " " +
               (e.modified_at ? *e.modified_at : "");
    }
    if (page->next_offset)
        out += "\n\n[条目过多，仅列出前 " + std::to_string(file_manager::kMaxDirectoryPage) + " 个]";
    return ToolResult::ok(std::move(out));
}

ToolResult exec_read_file(const app::Json& args, const ToolExecutionContext& ctx) {
    auto path = text_arg(args, "path");
    if (!path) return ToolResult::fail(path.error());
    fs::path p = tools::resolve_path(*path, ctx.working_directory);
    // The refusal is asked for before any content is read, and its text is passed on as the tool's
    // failure.
    if (auto refused = tools::core_file_refusal("read_file", p)) return ToolResult::fail(*refused);
    auto text = file_manager::read_file_content(path_to_string(p));
    if (!text) return ToolResult::fail(text.error());
    // An empty file would otherwise produce an empty reply, which tells the model nothing about
    // why.
    if (text->empty()) return ToolResult::ok("[文件为空（0 字节）]");
    if (text->size() <= kReadShowLimit) return ToolResult::ok(std::move(*text));
    // A plain cut could split a UTF-8 character. With text made of 3-byte characters, 50000 bytes
    // hold 16666 whole ones and 2 bytes of the next. The size in the notice is that of the whole
    // file, not of the part shown.
    std::string out(tools::cut_at_char_boundary(*text, kReadShowLimit));
    out += "\n\n[内容已截断，文件共 " + std::to_string(text->size()) + " 字节，仅显示前 50000 字节]";
    return ToolResult::ok(std::move(out));
}

ToolResult exec_get_file_info(const app::Json& args, const ToolExecutionContext& ctx) {
    auto path = text_arg(args, "path");
    if (!path) return ToolResult::fail(path.error());
    fs::path p = tools::resolve_path(*path, ctx.working_directory);
    if (auto refused = tools::core_file_refusal("get_file_info", p)) return ToolResult::fail(*refused);
    if (!exists_following(p)) return ToolResult::fail("路径不存在: " + *path);
    // Authorisation yields the path to open; `p` is used afterwards only for display.
    auto canonical = authorized(p);
    if (!canonical) return ToolResult::fail(canonical.error());
    // Read from the entry held through the judged folder, never by path again: a link swapped in
    // after the check is seen as a link and refused, not followed to where it points.
    auto held = file_manager::open_allowed(*canonical, O_PATH);
    if (!held) return ToolResult::fail("获取文件信息失败: " + held.error());
    struct stat st;
    // O_PATH gives a descriptor that serves fstat without opening the content, so a file without
    // read permission can still be described.
    if (::fstat(held->get(), &st) != 0) return ToolResult::fail("获取文件信息失败: " + os_error(errno));
    if (S_ISLNK(st.st_mode)) return ToolResult::fail(file_manager::changed_after_check_text(*canonical));
    std::string type = S_ISDIR(st.st_mode) ? "目录" : S_ISREG(st.st_mode) ? "文件" : "其他";
    // Read-only means that no write bit is set for owner, group or others: 0444 gives true, 0644
    // gives false. It does not say whether this process may write. For a folder, the size is that
    // of the folder entry itself, not of what it contains.
    std::string out = "路径: " + path_to_string(p) + "\n类型: " + type + "\n大小: " +
                      tools::format_size(static_cast<std::uint64_t>(st.st_size)) + "\n修改时间: " + mtime_text(st) +
                      "\n只读: " + ((st.st_mode & 0222) == 0 ? "true" : "false");
    return ToolResult::ok(std::move(out));
}

// Replaces the whole file or creates it, with missing parent folders made first. No mode is passed
// to write_whole, so an existing file keeps its permissions.
ToolResult exec_write_file(const app::Json& args, const ToolExecutionContext& ctx) {
    auto path = text_arg(args, "path");
    if (!path) return ToolResult::fail(path.error());
    auto content = text_arg(args, "content", false);
    if (!content) return ToolResult::fail(content.error());
    fs::path p = tools::resolve_path(*path, ctx.working_directory);
    if (p.empty() || p == p.root_path()) return ToolResult::fail("无法获取父目录");
    auto canonical = authorized(p);
    if (!canonical) return ToolResult::fail(canonical.error());
    // The root is tested again after resolution, because a path such as "/a/.." or one through a
    // link can turn out to be "/" only then.
    if (*canonical == canonical->root_path()) return ToolResult::fail("无法获取父目录");
    fs::path parent = canonical->parent_path();
    // The parent is taken from the judged path, so the folders are made where the file will be
    // written.
    if (!exists_following(parent))
        if (auto made = make_parents(*canonical); !made) return ToolResult::fail("创建父目录失败: " + made.error());
    if (auto s = write_whole(*canonical, *content); !s) return ToolResult::fail("写入文件失败: " + s.error());
    return ToolResult::ok("已写入文件: " + path_to_string(p) + "\n大小: " + std::to_string(content->size()) + " 字节");
}

util::Result<std::pair<std::string, std::vector<std::uint64_t>>> apply_update_file_edits(
    const std::string& old_text, const std::vector<UpdateFileEditInput>& edits) {
    if (edits.empty()) return util::err("参数 edits 不能为空");
    if (edits.size() > kMaxEdits) return util::err("单次 update_file 最多支持 " + std::to_string(kMaxEdits) + " 条 edits");
    // The edits work on a copy, and an error in any of them returns without it, so the caller
    // never sees a half-edited text. With "a b" and the edits a to b, then b to c, the second
    // finds "b b" and is refused for 2 hits unless replace_all is set.
    std::string text = old_text;
    std::vector<std::uint64_t> counts;
    for (std::size_t k = 0; k < edits.size(); ++k) {
        const auto& e = edits[k];
        std::string at = "edits[" + std::to_string(k + 1) + "]";
        // This has to come before count_occurrences, which would never finish with an empty
        // needle.
        if (e.old_text.empty()) return util::err(at + ".old_text 不能为空");
        std::size_t hits = count_occurrences(text, e.old_text);
        if (hits == 0) return util::err(at + " 未命中任何内容，请先 read_file 确认精确片段");
        if (hits > 1 && !e.replace_all)
            return util::err(at + " 命中 " + std::to_string(hits) + " 处。默认只允许替换 1 处，请提供更精确的 old_text 或设置 replace_all=true");
        std::string next;
        next.reserve(text.size());
        std::size_t pos = 0;
        // The search always runs on the text from before this edit and resumes behind each match,
        // so inserted text is not searched again: replacing "a" by "aa" in "aba" gives "aabaa" and
        // ends. It steps as count_occurrences does, so `hits` equals the number of replacements
        // made.
        for (std::size_t found = text.find(e.old_text); found != std::string::npos;
             found = text.find(e.old_text, pos)) {
            next.append(text, pos, found - pos);
            next += e.new_text;
            pos = found + e.old_text.size();
        }
        // Adds what follows the last match; without it the end of the text would be lost.
        next.append(text, pos, std::string::npos);
        text = std::move(next);
        counts.push_back(hits);
    }
    return std::make_pair(std::move(text), std::move(counts));
}

// Parses every edit before reading the file, and applies them all in memory before writing, so a
// malformed or unmatched edit leaves the file as it was.
ToolResult exec_update_file(const app::Json& args, const ToolExecutionContext& ctx) {
    auto path = text_arg(args, "path");
    if (!path) return ToolResult::fail(path.error());
    if (!args.is_object() || !args.contains("edits")) return ToolResult::fail("缺少参数: edits");
    const app::Json& raw = args["edits"];
    if (!raw.is_array()) return ToolResult::fail("参数 edits 格式错误: invalid type: " + json_type_name(raw) + ", expected a sequence");
    std::vector<UpdateFileEditInput> edits;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        auto e = read_edit(raw[i], i);
        if (!e) return ToolResult::fail("参数 edits 格式错误: " + e.error());
        edits.push_back(std::move(*e));
    }
    fs::path p = tools::resolve_path(*path, ctx.working_directory);
    auto file = existing_text_file(p);
    if (!file) return ToolResult::fail(file.error());
    // These names refer into `file`, which must stay alive and unmoved until the reply has been
    // built.
    const auto& [canonical, old_text] = *file;
    auto applied = apply_update_file_edits(old_text, edits);
    if (!applied) return ToolResult::fail(applied.error());
    const auto& [new_text, counts] = *applied;
    std::string shown = path_to_string(p);
    // Edits can cancel each other out, for example a to b followed by b to a. Skipping the write
    // then leaves the file and its modification time alone.
    if (new_text == old_text)
        return ToolResult::ok("未写入文件（内容无变化）: " + shown + "\n执行 edits: " + std::to_string(edits.size()));
    if (auto s = write_whole(canonical, new_text); !s) return ToolResult::fail("写入文件失败: " + s.error());
    std::uint64_t total = 0;
    for (auto c : counts) total += c;
    std::string out = "已增量更新文件: " + shown + "\n执行 edits: " + std::to_string(edits.size()) + "\n替换总次数: " +
                      std::to_string(total) + "\n文件大小: " + std::to_string(old_text.size()) + " -> " +
                      std::to_string(new_text.size()) + " 字节";
    for (std::size_t k = 0; k < counts.size(); ++k)
        out += "\nedits[" + std::to_string(k + 1) + "]: 替换 " + std::to_string(counts[k]) + " 处";
    return ToolResult::ok(std::move(out));
}

// Replaces the lines start_line to end_line, both included and counted from 1, by new_text. The
// arguments may be an array of four values in the order of `names` or an object with those keys.
ToolResult exec_update_file_by_range(const app::Json& args, const ToolExecutionContext& ctx) {
    std::string path_text, new_text;
    std::uint64_t start = 0, end = 0;
    {
        const char* names[] = {"path", "start_line", "end_line", "new_text"};
        // The pointers lead into `args`, so the fields are not copied until their types have been
        // checked.
        std::vector<const app::Json*> fields(4, nullptr);
        if (args.is_array()) {
            if (args.size() != 4)
                return ToolResult::fail("参数格式错误: invalid length " + std::to_string(args.size()) +
                                        ", expected struct UpdateFileByRangeInput with 4 elements");
            for (std::size_t i = 0; i < 4; ++i) fields[i] = &args[i];
        } else if (args.is_object()) {
            for (std::size_t i = 0; i < 4; ++i) {
                // The key must be known to exist before it is looked up, since indexing a const
                // object does not add a missing one.
                if (!args.contains(names[i])) return ToolResult::fail(std::string("参数格式错误: missing field `") + names[i] + "`");
                fields[i] = &args[names[i]];
            }
        } else {
            return ToolResult::fail("参数格式错误: invalid type: " + json_type_name(args) + ", expected struct UpdateFileByRangeInput");
        }
        auto p = read_string_field(*fields[0], names[0]);
        if (!p) return ToolResult::fail("参数格式错误: " + p.error());
        auto s = read_u64_field(*fields[1], names[1]);
        if (!s) return ToolResult::fail("参数格式错误: " + s.error());
        auto e = read_u64_field(*fields[2], names[2]);
        if (!e) return ToolResult::fail("参数格式错误: " + e.error());
        auto n = read_string_field(*fields[3], names[3]);
        if (!n) return ToolResult::fail("参数格式错误: " + n.error());
        path_text = *p;
        start = *s;
        end = *e;
        new_text = *n;
    }
    // The path is read here without text_arg, so the null character is tested by hand; system
    // calls would take the path as ending there.
    if (path_text.find('\0') != std::string::npos) return ToolResult::fail("参数 path 不能包含空字符（U+0000）");
    fs::path p = tools::resolve_path(path_text, ctx.working_directory);
    auto file = existing_text_file(p);
    if (!file) return ToolResult::fail(file.error());
    const auto& [canonical, old_text] = *file;
    if (start == 0 || end == 0) return ToolResult::fail("start_line 和 end_line 必须从 1 开始");
    if (start > end) return ToolResult::fail("start_line 不能大于 end_line");
    std::vector<std::size_t> line_starts;
    // Records the offset at which each line begins. "a\nb\n" and "a\nb" both give 0 and 2, so a
    // final line break does not open another line, and an empty file has no lines.
    for (std::size_t pos = 0; pos < old_text.size();) {
        line_starts.push_back(pos);
        std::size_t nl = old_text.find('\n', pos);
        pos = nl == std::string::npos ? old_text.size() : nl + 1;
    }
    std::uint64_t lines = line_starts.size();
    if (lines == 0) return ToolResult::fail("目标文件为空，无法按行号范围编辑");
    std::string range = "L" + std::to_string(start) + "-L" + std::to_string(end);
    if (end > lines) return ToolResult::fail("行号范围超出文件总行数 " + std::to_string(lines) + ": " + range);
    // The checks above guarantee 1 <= start <= end <= lines, which keeps both lookups within
    // line_starts.
    std::size_t from = line_starts[start - 1];
    // `to` is where the line after the range begins, or the end of the text if there is none. In
    // "a\nb\nc\n", range 2 to 2 gives from 2 and to 4, so the line break of "b" is replaced too.
    // new_text has to bring its own: "X" gives "a\nXc\n", "X\n" keeps three lines.
    std::size_t to = end < lines ? line_starts[end] : old_text.size();
    std::string updated = old_text.substr(0, from) + new_text + old_text.substr(to);
    std::string shown = path_to_string(p);
    if (updated == old_text) return ToolResult::ok("未写入文件（内容无变化）: " + shown + "\n替换范围: " + range);
    if (auto s = write_whole(canonical, updated); !s) return ToolResult::fail("写入文件失败: " + s.error());
    // The line total reported is the count before the edit, while the sizes show both before and
    // after.
    return ToolResult::ok("已按行号范围更新文件: " + shown + "\n替换范围: " + range + "\n替换行数: " +
                          std::to_string(end - start + 1) + "\n文件总行数: " + std::to_string(lines) + "\n文件大小: " +
                          std::to_string(old_text.size()) + " -> " + std::to_string(updated.size()) + " 字节");
}

ToolResult exec_create_directory(const app::Json& args, const ToolExecutionContext& ctx) {
    auto path = text_arg(args, "path");
    if (!path) return ToolResult::fail(path.error());
    auto name = text_arg(args, "name");
    if (!name) return ToolResult::fail(name.error());
    std::string text = path_to_string(tools::resolve_path(*path, ctx.working_directory));
    if (auto s = file_manager::create_directory(text, *name); !s) return ToolResult::fail(s.error());
    // The reply repeats the path as the caller gave it, not the resolved form that was passed on.
    return ToolResult::ok("已创建目录: " + *path + "/" + *name);
}

ToolResult exec_delete_entry(const app::Json& args, const ToolExecutionContext& ctx) {
    auto path = text_arg(args, "path");
    if (!path) return ToolResult::fail(path.error());
    fs::path p = tools::resolve_path(*path, ctx.working_directory);
    // The agent never removes an authorised root itself, the home folder or "/", whatever the
    // window's browser allows: the catalogue promises the model this guard.
    if (exists_following(p) || is_link(p)) {
        // For a link the guard compares the place of the link and not its target, because the link
        // is what gets deleted. A link that merely points to the home folder is therefore not
        // stopped here.
        auto target = is_link(p) ? entry_location(p) : tools::canonicalize_for_comparison(p);
        if (target) {
            std::vector<fs::path> guarded = {fs::path("/")};
            // HOME can be unset or empty, in which case there is no home folder to add to the
            // list.
            if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
                if (auto h = tools::canonicalize_for_comparison(home)) guarded.push_back(*h);
            if (auto roots = file_manager::list_effective_root_paths())
                for (const auto& r : *roots) guarded.push_back(r);
            for (const auto& g : guarded)
                if (file_manager::paths_equal(*target, g)) return ToolResult::fail("不能删除授权根目录、用户主目录或根目录本身: " + *path);
        }
    }
    // Deleting a folder takes along everything below it, so a protected root deeper inside matters
    // as well. A link contains nothing itself and skips this test.
    if (!is_link(p))
        if (auto held = file_manager::ensure_holds_no_protected_root(p); !held)
            return ToolResult::fail(held.error());
    if (auto s = file_manager::delete_entry(path_to_string(p)); !s) return ToolResult::fail(s.error());
    return ToolResult::ok("已删除: " + *path);
}

namespace {

struct EntryPair {
    fs::path source;       // where the source entry itself lives
    fs::path destination;  // comparison form of the destination
};

// The common checks of move and copy on the destination side; the destination itself is judged,
// not only its parent, and an existing link there is refused.
util::Status check_destination(const fs::path& d, const std::string& arg, fs::path& canonical_out) {
    fs::path parent = d.parent_path();
    if (!parent.empty()) {
        // The parent may not exist yet, so the nearest folder above it that does exist is judged.
        VX_TRY_PREFIXED("目标路径", tools::check_path_authorized(tools::find_existing_ancestor(parent)));
    }
    // This must look at `d` itself: in the resolved form the link would already have been replaced
    // by its target. Links that point nowhere are caught too.
    if (is_link(d)) return util::err("目标路径是符号链接，出于安全考虑已拒绝: " + arg);
    // canonical_out is meaningful only after success; on an earlier error it is left as it was.
    canonical_out = VX_TRY_PREFIXED("目标路径", authorized(d));
    return {};
}

}  // namespace

ToolResult exec_move_entry(const app::Json& args, const ToolExecutionContext& ctx) {
    auto source = text_arg(args, "source");
    if (!source) return ToolResult::fail(source.error());
    auto destination = text_arg(args, "destination");
    if (!destination) return ToolResult::fail(destination.error());
    fs::path s = tools::resolve_path(*source, ctx.working_directory);
    fs::path d = tools::resolve_path(*destination, ctx.working_directory);
    if (!exists_following(s)) return ToolResult::fail("源路径不存在: " + *source);
    // Judges where the source leads. For a link this is the target, so the folder that holds the
    // link is judged separately below.
    if (auto a = authorized(s); !a) return ToolResult::fail("源路径" + a.error());
    auto src_entry = entry_location(s);
    if (!src_entry) return ToolResult::fail("源路径" + src_entry.error());
    if (auto held = file_manager::ensure_holds_no_protected_root(*src_entry); !held)
        return ToolResult::fail("源路径" + held.error());
    // A move changes the folder holding the link, so an allowed target is not enough; that folder
    // has to be allowed as well.
    if (is_link(s)) {
        if (auto a = tools::check_path_authorized(src_entry->parent_path()); !a) return ToolResult::fail("源路径" + a.error());
    }
    fs::path dst;
    // An existing destination gets its own message, but only after its parent has passed the
    // policy, so the reply does not reveal what exists outside the allowed folders.
    if (exists_following(d)) {
        fs::path parent = d.parent_path();
        if (!parent.empty())
            if (auto a = tools::check_path_authorized(tools::find_existing_ancestor(parent)); !a)
                return ToolResult::fail("目标路径" + a.error());
        return ToolResult::fail("目标路径已存在: " + *destination);
    }
    if (auto c = check_destination(d, *destination, dst); !c) return ToolResult::fail(c.error());
    // Folders are made only after both ends have passed their checks, so a refused move leaves no
    // empty folders behind.
    if (!exists_following(dst.parent_path()))
        if (auto made = make_parents(dst); !made) return ToolResult::fail("创建目标目录失败: " + made.error());
    // Both ends held by the descriptors of the folders that were judged.
    auto from = file_manager::hold_allowed_entry(*src_entry);
    if (!from) return ToolResult::fail("移动失败: " + from.error());
    auto to = file_manager::hold_allowed_entry(dst);
    if (!to) return ToolResult::fail("移动失败: " + to.error());
    // RENAME_NOREPLACE makes the kernel test for an existing destination and rename in one step.
    // An entry that appears after the earlier check thus yields EEXIST and is not overwritten. A
    // move between file systems fails with the system's error, since there is no fallback to
    // copying.
    if (::renameat2(from->folder.get(), from->name.c_str(), to->folder.get(), to->name.c_str(), RENAME_NOREPLACE) != 0) {
        int code = errno;
        if (code == EEXIST) return ToolResult::fail("目标路径已存在: " + *destination);
        return ToolResult::fail("移动失败: " + os_error(code));
    }
    return ToolResult::ok("已移动: " + *source + " -> " + *destination);
}

ToolResult exec_copy_entry(const app::Json& args, const ToolExecutionContext& ctx) {
    auto source = text_arg(args, "source");
    if (!source) return ToolResult::fail(source.error());
    auto destination = text_arg(args, "destination");
    if (!destination) return ToolResult::fail(destination.error());
    fs::path s = tools::resolve_path(*source, ctx.working_directory);
    fs::path d = tools::resolve_path(*destination, ctx.working_directory);
    if (!exists_following(s)) return ToolResult::fail("源路径不存在: " + *source);
    struct stat st;
    // lstat is needed here because stat would describe the target and hide that the source is a
    // link. The same result later chooses between folder and file and supplies the mode.
    if (::lstat(s.c_str(), &st) != 0) return ToolResult::fail("读取源路径元信息失败: " + os_error(errno));
    if (S_ISLNK(st.st_mode)) return ToolResult::fail("不支持复制符号链接（" + *source + "），请改为复制其实际文件/目录");
    auto src = authorized(s);
    if (!src) return ToolResult::fail("源路径" + src.error());
    if (auto held = file_manager::ensure_holds_no_protected_root(*src); !held)
        return ToolResult::fail("源路径" + held.error());
    fs::path dst;
    if (auto c = check_destination(d, *destination, dst); !c) return ToolResult::fail(c.error());
    // Compares the resolved forms, and does so before any parent is created. Copying "/w/a" to
    // "/w/a/x/b" would otherwise first make "x" inside the source.
    if (auto v = tools::validate_copy_destination(*src, dst); !v) return ToolResult::fail("复制路径无效: " + v.error());
    if (!exists_following(dst.parent_path()))
        if (auto made = make_parents(dst); !made) return ToolResult::fail("创建目标目录失败: " + made.error());
    if (S_ISDIR(st.st_mode)) {
        // The lambda gives the VX_TRY macros a Status to return through, so each failing step ends
        // up at the one place that turns it into a ToolResult.
        auto copied = [&]() -> util::Status {
            auto from = VX_TRY_PREFIXED("读取源目录失败 " + path_to_string(*src) + ": ",
                                        file_manager::open_allowed(*src, O_RDONLY | O_DIRECTORY));
            auto to = VX_TRY_PREFIXED("创建目标目录失败: ", file_manager::hold_allowed_entry(dst));
            return tools::copy_dir_at(from.get(), *src, to.folder.get(), to.name, dst);
        }();
        if (!copied) return ToolResult::fail("复制目录失败: " + copied.error());
        return ToolResult::ok("已复制目录: " + *source + " -> " + *destination);
    }
    // The file is held in memory as a whole and not checked for UTF-8, so binary files can be
    // copied.
    auto content = read_all(*src);
    if (!content) return ToolResult::fail("复制文件失败: " + content.error());
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type:
    // 0100755 becomes 0755. An existing destination file is overwritten, whereas exec_move_entry
    // refuses one.
    if (auto w = write_whole(dst, *content, st.st_mode & 07777); !w) return ToolResult::fail("复制文件失败: " + w.error());
    return ToolResult::ok("已复制文件: " + *source + " -> " + *destination + " (" + std::to_string(content->size()) + " 字节)");
}

util::Result<std::vector<std::string>> get_mac_modifiers(const app::Json& args, std::string_view key) {
    std::vector<std::string> out;
    if (!args.is_object()) return out;
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return out;
    std::string k(key);
    if (!it->is_array()) return util::err("参数 " + k + " 必须是字符串数组");
    for (const auto& v : *it) {
        // One bad element rejects the whole list; nothing is skipped silently.
        if (!v.is_string() || util::is_blank(v.get<std::string>())) return util::err("参数 " + k + " 中包含无效值");
        // Spaces around a name are dropped but case counts, so " shift " is accepted and "Shift"
        // is refused.
        std::string m = util::trim_copy(v.get<std::string>());
        if (m != "command" && m != "option" && m != "control" && m != "shift")
            return util::err("参数 " + k + " 中存在不支持的修饰键: " + util::excerpt(m));
        // Repeats are dropped and the order of first appearance is kept: ["shift", "command",
        // "shift"] gives shift, command.
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    }
    return out;
}

}  // namespace tools::fs_tools
