// File-system tools, path helpers and the path pre-check, on folders authorised through the real
// policy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_manager/file_manager.hpp"
#include "support/test_env.hpp"
#include "tools/fs_tools.hpp"
#include "tools/paths.hpp"
#include "tools/folder_copy.hpp"
#include "tools/tools.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;

class FsTools : public ::testing::Test {
protected:
    // Only root is authorised; outside exists as its unauthorised neighbour. Both are made
    // canonical once they exist, because fs::canonical fails on a missing path and the expected
    // messages below quote resolved paths.
    void SetUp() override {
        root = testing_rig::home() / "root";
        outside = testing_rig::home() / "outside";
        fs::create_directories(root);
        fs::create_directories(outside);
        ASSERT_TRUE(file_manager::add_default_allowed_root(root.string()).ok());
        root = fs::canonical(root);
        outside = fs::canonical(outside);
    }
    tools::ToolResult run(const std::string& name, const Json& args) {
        return tools::execute_tool(name, args.dump(), ctx);
    }
    // For calls that must fail. Should the call succeed, the check here is recorded and the text
    // is normally empty, so the caller's comparison fails as well.
    std::string error(const std::string& name, const Json& args) {
        auto r = run(name, args);
        EXPECT_FALSE(r.success);
        return r.error.value_or("");
    }
    fs::path root, outside;
    tools::ToolExecutionContext ctx;
};

// Nanoseconds since the epoch rather than seconds, so that two writes within the same second can
// be told apart. Use it only to compare two values.
std::time_t mtime_of(const fs::path& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace

TEST_F(FsTools, ReadFileLimitsAndProtectedFiles) {
    // The text is 50,001 bytes long and the limit of 50,000 falls inside the last character. The
    // whole character is dropped, so 49,998 bytes are shown although the note speaks of 50,000.
    std::string text(49998, 'a');
    text += "中";  // three bytes: 49,998 to 50,000
    testing_rig::write_file(root / "big.txt", text);
    auto r = run("read_file", {{"path", (root / "big.txt").string()}});
    ASSERT_TRUE(r.success) << *r.error;
    EXPECT_EQ(r.output, std::string(49998, 'a') + "\n\n[内容已截断，文件共 50001 字节，仅显示前 50000 字节]");
    // Exactly at the limit: the full 50,000 bytes come back, with no note added.
    testing_rig::write_file(root / "exact.txt", std::string(50000, 'b'));
    EXPECT_EQ(run("read_file", {{"path", (root / "exact.txt").string()}}).output.size(), 50000u);
    testing_rig::write_file(root / "empty.txt", "");
    EXPECT_EQ(run("read_file", {{"path", (root / "empty.txt").string()}}).output, "[文件为空（0 字节）]");
    // 2 * 1024 * 1024 + 1 bytes, one more than the preview limit, which is why the message still
    // rounds to 2.0 MB.
    testing_rig::write_file(root / "huge.txt", std::string(2097153, 'c'));
    EXPECT_EQ(error("read_file", {{"path", (root / "huge.txt").string()}}), "文件过大 (2.0 MB)，超过 2MB 预览限制");

    // The soul and memory files are refused before any check, also through a link and when missing.
    fs::path work = testing_rig::vexalo_root() / "work";
    EXPECT_TRUE(error("read_file", {{"path", (work / "soul.md").string()}}).starts_with("禁止通过 read_file 读取记忆文件或 soul.md："));
    fs::create_directories(work);
    testing_rig::write_file(work / "soul.md", "soul");
    // The link lies in the authorised root, so the path looks harmless by its spelling; the check
    // has to follow it to recognise the file.
    fs::create_symlink(work, root / "link-to-work");
    EXPECT_TRUE(tools::is_prompt_injected_core_file(root / "link-to-work" / "soul.md"));
    fs::path characters = testing_rig::vexalo_root() / "characters";
    EXPECT_TRUE(tools::is_prompt_injected_core_file(characters / "c1" / "memory" / "index.md"));
    EXPECT_TRUE(tools::is_prompt_injected_core_file(characters / "c1" / "soul.md"));
    // The edges of the rule: another file in a character's folder, the folder itself, and a file
    // in a memory folder directly under work are not covered.
    EXPECT_FALSE(tools::is_prompt_injected_core_file(characters / "c1" / "other.md"));
    EXPECT_FALSE(tools::is_prompt_injected_core_file(characters / "c1"));
    EXPECT_FALSE(tools::is_prompt_injected_core_file(work / "memory" / "notes.md"));
    EXPECT_TRUE(error("get_file_info", {{"path", (characters / "c1" / "memory" / "index.md").string()}})
                    .starts_with("禁止通过 get_file_info 读取记忆文件或 soul.md："));
}

TEST_F(FsTools, UpdateFileEdits) {
    fs::path f = root / "f.txt";
    testing_rig::write_file(f, "A x");
    // Edits run in order, each on the result of the one before: "A x" becomes "B x", then "C x".
    // The second edit is written as a plain pair of old and new text, which is accepted beside the
    // object form.
    auto r = run("update_file", {{"path", f.string()}, {"edits", {{{"old_text", "A"}, {"new_text", "B"}}, {"B", "C"}}}});
    ASSERT_TRUE(r.success) << *r.error;
    EXPECT_EQ(testing_rig::read_file(f), "C x");
    EXPECT_NE(r.output.find("edits[1]: 替换 1 处\nedits[2]: 替换 1 处"), std::string::npos);

    // Three matches without replace_all are refused. The same edit with replace_all then still
    // finds all three, so the refused call had changed nothing.
    testing_rig::write_file(f, "aaa q q q");
    EXPECT_EQ(error("update_file", {{"path", f.string()}, {"edits", {{{"old_text", "q"}, {"new_text", "z"}}}}}),
              "edits[1] 命中 3 处。默认只允许替换 1 处，请提供更精确的 old_text 或设置 replace_all=true");
    r = run("update_file", {{"path", f.string()}, {"edits", {{{"old_text", "q"}, {"new_text", "z"}, {"replace_all", true}}}}});
    EXPECT_NE(r.output.find("edits[1]: 替换 3 处"), std::string::npos);
    // Matches are counted without overlap, from the left: in "aaa" the text "aa" is found once, at
    // the start, leaving one "a". Counting overlaps would give two and refuse the edit.
    auto counted = tools::fs_tools::apply_update_file_edits("aaa", {{"aa", "b", false}});
    ASSERT_TRUE(counted.ok());
    EXPECT_EQ(counted->first, "ba");

    // One edit more than the 64 allowed.
    Json many = Json::array();
    for (int i = 0; i < 65; ++i) many.push_back({{"old_text", "a"}, {"new_text", "a"}});
    EXPECT_EQ(error("update_file", {{"path", f.string()}, {"edits", many}}), "单次 update_file 最多支持 64 条 edits");
    EXPECT_EQ(error("update_file", {{"path", (root / "missing.txt").string()}, {"edits", Json::array()}}),
              "文件不存在: " + (root / "missing.txt").string());
    // A null replace_all is a format error; it is not treated like a missing one, which means
    // false.
    EXPECT_TRUE(error("update_file", {{"path", f.string()}, {"edits", {{{"old_text", "a"}, {"new_text", "b"}, {"replace_all", nullptr}}}}})
                    .starts_with("参数 edits 格式错误: "));
    EXPECT_EQ(error("update_file", {{"path", f.string()}}), "缺少参数: edits");

    // The file now reads "aaa z z z", so the edit matches once but replaces the text with itself.
    // The pause makes sure that a needless write would show as a later time.
    auto before = mtime_of(f);
    usleep(20000);
    r = run("update_file", {{"path", f.string()}, {"edits", {{{"old_text", "aaa"}, {"new_text", "aaa"}}}}});
    EXPECT_EQ(r.output, "未写入文件（内容无变化）: " + f.string() + "\n执行 edits: 1");
    EXPECT_EQ(mtime_of(f), before);
}

TEST_F(FsTools, UpdateFileByRange) {
    fs::path f = root / "lines.txt";
    struct Case {
        Json args;
        std::string file_after;  // empty: a failure with `message`
        std::string message;
    } cases[] = {
        {{{"start_line", 2}, {"end_line", 2}, {"new_text", "X"}}, "a\nXc\n", ""},
        {{{"start_line", 2}, {"end_line", 2}, {"new_text", "X\n"}}, "a\nX\nc\n", ""},
        {{{"start_line", 1}, {"end_line", 4}, {"new_text", "X"}}, "", "行号范围超出文件总行数 3: L1-L4"},
        {{{"start_line", 0}, {"end_line", 1}, {"new_text", "X"}}, "", "start_line 和 end_line 必须从 1 开始"},
        {{{"start_line", 3}, {"end_line", 2}, {"new_text", "X"}}, "", "start_line 不能大于 end_line"},
        {{{"start_line", -1}, {"end_line", 2}, {"new_text", "X"}}, "", "参数格式错误: "},
    };
    for (auto& c : cases) {
        testing_rig::write_file(f, "a\nb\nc\n");
        c.args["path"] = f.string();
        auto r = run("update_file_by_range", c.args);
        if (c.file_after.empty()) {
            EXPECT_FALSE(r.success);
            // Compared by its beginning, since the format error goes on with details of its own.
            EXPECT_TRUE(r.error->starts_with(c.message)) << *r.error;
            EXPECT_EQ(testing_rig::read_file(f), "a\nb\nc\n");
        } else {
            EXPECT_TRUE(r.success) << r.error.value_or("");
            EXPECT_EQ(testing_rig::read_file(f), c.file_after);
        }
    }
    testing_rig::write_file(f, "");
    EXPECT_EQ(error("update_file_by_range", {{"path", f.string()}, {"start_line", 1}, {"end_line", 1}, {"new_text", ""}}),
              "目标文件为空，无法按行号范围编辑");
}

TEST_F(FsTools, MoveCopyAndLinks) {
    testing_rig::write_file(root / "a.txt", "A");
    testing_rig::write_file(root / "b.txt", "B");
    // Moving never replaces an existing file. Had it done so here, b.txt would hold "A" and the
    // later copies would start from the wrong text.
    EXPECT_EQ(error("move_entry", {{"source", (root / "a.txt").string()}, {"destination", (root / "b.txt").string()}}),
              "目标路径已存在: " + (root / "b.txt").string());
    // Neither new nor new/dir exists yet; the move creates the missing parents.
    auto moved = run("move_entry", {{"source", (root / "a.txt").string()}, {"destination", (root / "new/dir/a.txt").string()}});
    ASSERT_TRUE(moved.success) << *moved.error;
    EXPECT_EQ(testing_rig::read_file(root / "new/dir/a.txt"), "A");

    // Both the link and its target are in the authorised root, so the refusal is about copying a
    // link at all, not about where it leads.
    fs::create_symlink(root / "b.txt", root / "link.txt");
    EXPECT_EQ(error("copy_entry", {{"source", (root / "link.txt").string()}, {"destination", (root / "c.txt").string()}}),
              "不支持复制符号链接（" + (root / "link.txt").string() + "），请改为复制其实际文件/目录");
    // The name a.txt is free again because the file was moved away above.
    auto copied = run("copy_entry", {{"source", (root / "b.txt").string()}, {"destination", (root / "a.txt").string()}});
    EXPECT_EQ(copied.output, "已复制文件: " + (root / "b.txt").string() + " -> " + (root / "a.txt").string() + " (1 字节)");

    // The link sits two levels down, so the copy has to search the whole tree for links, not just
    // the top folder.
    fs::create_directories(root / "tree/one/two");
    testing_rig::write_file(root / "tree/one/f.txt", "f");
    fs::create_symlink(outside, root / "tree/one/two/out");
    std::string err = error("copy_entry", {{"source", (root / "tree").string()}, {"destination", (root / "tree2").string()}});
    EXPECT_EQ(err, "复制目录失败: 检测到符号链接，出于安全考虑已拒绝复制: " + (root / "tree/one/two/out").string());
    // The tree still holds the link, yet the message is about the destination: a copy into its own
    // source is refused before the tree is searched.
    EXPECT_EQ(error("copy_entry", {{"source", (root / "tree").string()}, {"destination", (root / "tree/sub/copy").string()}}),
              "复制路径无效: 目标路径位于源目录内部: " + (root / "tree/sub/copy").string() + " 在 " + (root / "tree").string() + " 内");
    // "tree2" begins with the text "tree" but is not inside it; paths must be compared by
    // component, not as strings.
    EXPECT_TRUE(tools::validate_copy_destination(root / "tree", root / "tree2").ok());

    // A destination that is a link pointing outside is refused; the outside file stays.
    testing_rig::write_file(outside / "secret.txt", "keep");
    fs::create_symlink(outside / "secret.txt", root / "dest-link");
    auto over = run("copy_entry", {{"source", (root / "b.txt").string()}, {"destination", (root / "dest-link").string()}});
    EXPECT_FALSE(over.success);
    EXPECT_EQ(testing_rig::read_file(outside / "secret.txt"), "keep");
    // The link's target is missing, so a plain existence test, which follows links, would call
    // this destination free. The move must notice the link itself and create nothing at its
    // target.
    fs::create_symlink(outside / "nothing-yet", root / "dangling");
    EXPECT_FALSE(run("move_entry", {{"source", (root / "b.txt").string()}, {"destination", (root / "dangling").string()}}).success);
    EXPECT_FALSE(fs::exists(outside / "nothing-yet"));
}

TEST_F(FsTools, LinksAndDotDotAreJudgedWhereTheyLead) {
    fs::create_directories(root / "a");
    fs::create_directories(outside / "deep/t");
    fs::create_symlink(outside / "deep/t", root / "a/link");
    // The link leads to <outside>/deep/t, the first ".." from there to <outside>/deep and the
    // second to <outside>, which gives <outside>/f. Dropping "link/.." by spelling alone would
    // give a place inside the root and let the write through.
    fs::path tricky = root / "a/link/../../f";
    // Lexically this is <root>/f; the system resolves it to <outside>/f.
    auto canonical = tools::canonicalize_for_comparison(tricky);
    ASSERT_TRUE(canonical.ok());
    EXPECT_EQ(*canonical, outside / "f");
    EXPECT_NE(file_manager::check_path_access(tricky).kind, file_manager::AccessCheckResult::Allowed);
    auto w = run("write_file", {{"path", tricky.string()}, {"content", "x"}});
    EXPECT_FALSE(w.success);
    // The message names the resolved place, not the path as it was given, so the user sees what
    // would really be touched.
    EXPECT_TRUE(w.error->starts_with("未授权：" + (outside / "f").string()));
    EXPECT_FALSE(fs::exists(outside / "f"));
    EXPECT_FALSE(fs::exists(root / "f"));

    auto nul = tools::execute_tool("write_file", R"({"path":")" + root.string() + R"(/a\u0000b","content":"x"})", ctx);
    EXPECT_EQ(*nul.error, "参数 path 不能包含空字符（U+0000）");
    auto nul_dir = tools::execute_tool("list_directory", R"({"path":")" + root.string() + R"(\u0000/etc"})", ctx);
    EXPECT_EQ(*nul_dir.error, "参数 path 不能包含空字符（U+0000）");
}

TEST_F(FsTools, DeleteRefusesRootsHomeAndSlash) {
    fs::create_directories(root / "sub");
    // Home and "/" were not authorised in this test, yet they get the same refusal as the root
    // itself.
    for (const std::string& p : {root.string(), testing_rig::home().string(), std::string("/")}) {
        auto r = run("delete_entry", {{"path", p}});
        EXPECT_FALSE(r.success) << p;
        EXPECT_TRUE(r.error->starts_with("不能删除授权根目录")) << *r.error;
    }
    EXPECT_TRUE(fs::exists(root / "sub"));
    EXPECT_TRUE(run("delete_entry", {{"path", (root / "sub").string()}}).success);
    EXPECT_FALSE(fs::exists(root / "sub"));
    // The window's browser deletes a root like any folder.
    fs::path other = testing_rig::home() / "other";
    fs::create_directories(other);
    ASSERT_TRUE(file_manager::add_default_allowed_root(other.string()).ok());
    EXPECT_TRUE(file_manager::delete_entry(other.string()).ok());
}

TEST_F(FsTools, ListWriteInfoAndCreate) {
    // Relative paths in the calls below start from this folder.
    ctx.working_directory = root.string();
    auto w = run("write_file", {{"path", "notes/today.md"}, {"content", "你好"}});
    ASSERT_TRUE(w.success) << *w.error;
    // Two characters of three bytes each: the size counts bytes, not characters.
    EXPECT_EQ(w.output, "已写入文件: " + (root / "notes/today.md").string() + "\n大小: 6 字节");
    auto l = run("list_directory", {{"path", "notes"}});
    EXPECT_TRUE(l.output.starts_with("目录: " + (root / "notes").string() + "\n共 1 个条目:\n\n[文件] today.md 6 B "));
    auto empty = run("create_directory", {{"path", "."}, {"name", "empty"}});
    // This message repeats the path as given, "./empty", whereas writing and listing report the
    // full path. The listing that follows proves the folder was made in the working directory.
    EXPECT_EQ(empty.output, "已创建目录: ./empty");
    EXPECT_EQ(run("list_directory", {{"path", "empty"}}).output, "目录: " + (root / "empty").string() + "\n共 0 个条目:\n");
    auto info = run("get_file_info", {{"path", "notes/today.md"}});
    EXPECT_TRUE(info.output.starts_with("路径: " + (root / "notes/today.md").string() + "\n类型: 文件\n大小: 6 B\n修改时间: "));
    EXPECT_TRUE(info.output.ends_with("\n只读: false"));
    EXPECT_EQ(error("get_file_info", {{"path", "nope"}}), "路径不存在: nope");
    EXPECT_EQ(error("write_file", {{"path", (outside / "x").string()}, {"content", "x"}}),
              "未授权：" + (outside / "x").string() + " 不在默认授权目录内，请在执行时手动确认，或前往 设置 > 文件权限");
    EXPECT_EQ(error("read_file", Json::object()), "缺少参数: path");
}

TEST_F(FsTools, PathPreCheck) {
    using Req = tools::ToolPathAccessRequirement;
    fs::path prot = root / "private";
    fs::create_directories(prot);
    // The protected folder lies inside the authorised root, and protection must win over that.
    ASSERT_TRUE(file_manager::add_protected_root(prot.string()).ok());
    testing_rig::write_file(prot / "s.txt", "s");

    // The source is protected and the destination merely unauthorised. The outright refusal takes
    // precedence, so the user is not asked to approve a call that cannot be allowed.
    auto denied = tools::detect_tool_path_access_requirement(
        "copy_entry", Json{{"source", (prot / "s.txt").string()}, {"destination", (outside / "d").string()}}.dump(), ctx);
    EXPECT_EQ(denied.kind, Req::Error);
    EXPECT_TRUE(denied.message.starts_with("已拒绝："));

    testing_rig::write_file(outside / "s.txt", "s");
    // Both ends need approval. The folder "new" does not exist, so its nearest existing parent is
    // asked for, and as the source needs the same folder it is listed once.
    auto once = tools::detect_tool_path_access_requirement(
        "copy_entry", Json{{"source", (outside / "s.txt").string()}, {"destination", (outside / "new/d.txt").string()}}.dump(), ctx);
    ASSERT_EQ(once.kind, Req::NeedsAuthorization);
    EXPECT_EQ(once.directories, std::vector<fs::path>{outside});

    // Nothing to judge: a tool without a path, arguments that do not parse, a path that is not
    // text, and a URL. None of them may lead to a question or an error at this stage.
    EXPECT_EQ(tools::detect_tool_path_access_requirement("take_screenshot", "{}", ctx).kind, Req::None);
    EXPECT_EQ(tools::detect_tool_path_access_requirement("read_file", "not json", ctx).kind, Req::None);
    EXPECT_EQ(tools::detect_tool_path_access_requirement("read_file", R"({"path":5})", ctx).kind, Req::None);
    EXPECT_EQ(tools::detect_tool_path_access_requirement("web_fetch", R"({"url":"x"})", ctx).kind, Req::None);
    // A command with no folder of its own runs in the home folder, which is never granted whole:
    // the approval covers that call only.
    auto home = tools::detect_tool_path_access_requirement("run_command", R"({"command":"ls"})", std::nullopt);
    ASSERT_EQ(home.kind, Req::NeedsAuthorization);
    EXPECT_TRUE(home.directories.empty());
    EXPECT_EQ(home.once_paths, std::vector<fs::path>{fs::canonical(testing_rig::home())});
    testing_rig::write_file(root / "file.txt", "x");
    // The file is in the authorised root, so the only thing wrong is that it is not a folder; that
    // is an error, not a request for approval.
    auto wd = tools::detect_tool_path_access_requirement(
        "run_command", Json{{"command", "ls"}, {"working_directory", (root / "file.txt").string()}}.dump(), ctx);
    EXPECT_EQ(wd.kind, Req::Error);
    EXPECT_EQ(wd.message, "working_directory 不是目录: " + (root / "file.txt").string());
}

namespace {

// Moving, copying or removing a folder above a protected place would carry it away from its
// protection: refused, whatever the allowed roots say, and nothing changes on disk.
TEST_F(FsTools, FoldersHoldingAProtectedPlaceCannotBeMovedCopiedOrRemoved) {
    const fs::path home = fs::canonical(testing_rig::home());
    // With the whole home authorised, the refusals for .vexalo below can only come from what it
    // holds, not from a missing authorisation.
    ASSERT_TRUE(file_manager::add_default_allowed_root(home.string()).ok());
    testing_rig::write_file(root / "docs" / "secret" / "f.txt", "S");
    testing_rig::write_file(root / "docs" / "open.txt", "O");
    ASSERT_TRUE(file_manager::add_protected_root((root / "docs" / "secret").string()).ok());
    // Not registered as protected here: the refusals for .vexalo rest on the program's own
    // protection.
    fs::create_directories(testing_rig::vexalo_root() / "settings");
    struct Case {
        std::string tool;
        Json args;
        // The folder the message must name: the one that was asked for, not the protected place
        // inside it.
        fs::path held;
    };
    const Case cases[] = {
        {"move_entry",
         {{"source", (root / "docs").string()}, {"destination", (root / "d2").string()}},
         root / "docs"},
        {"copy_entry",
         {{"source", (root / "docs").string()}, {"destination", (root / "d3").string()}},
         root / "docs"},
        {"delete_entry", {{"path", (root / "docs").string()}}, root / "docs"},
        {"move_entry",
         {{"source", (home / ".vexalo").string()}, {"destination", (home / "vx").string()}},
         home / ".vexalo"},
        {"delete_entry", {{"path", (home / ".vexalo").string()}}, home / ".vexalo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.args.dump());
        // Moving and copying take two paths, so their message says that the source is the one
        // refused; deleting has just one path and needs no such prefix.
        const std::string prefix = c.tool == "delete_entry" ? "" : "源路径";
        EXPECT_EQ(error(c.tool, c.args), prefix + "已拒绝：" + c.held.string() +
                                             " 内含受保护目录，无法执行操作（请前往 设置 > 文件权限）");
    }
    // The refusals must come before any work: the protected file keeps its text and no half-made
    // destination is left behind.
    EXPECT_EQ(testing_rig::read_file(root / "docs" / "secret" / "f.txt"), "S");
    EXPECT_TRUE(fs::exists(testing_rig::vexalo_root() / "settings"));
    for (const char* gone : {"d2", "d3"}) EXPECT_FALSE(fs::exists(root / gone));
    // A folder beside the protected one is moved as usual.
    EXPECT_TRUE(run("move_entry", {{"source", (root / "docs" / "open.txt").string()},
                                   {"destination", (root / "open.txt").string()}})
                    .success);
}

}  // namespace
