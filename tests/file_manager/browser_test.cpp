// The workspace file browser through its commands.
#include <gtest/gtest.h>

#include "file_manager/file_manager.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;

// Exercises the workspace browser by calling its commands by name with JSON arguments, then
// compares both the reply and what is left on disk. SetUp gives a test its own folder under the
// rig's home and registers it as a default allowed root, so that authorization does not get in the
// way of the rules being checked. Expected paths are built from `root` and compared as strings
// with those in the replies, which is why it is kept in resolved form. Cases that need a refused
// place use a sibling folder outside `root`.
class Browser : public ::testing::Test {
protected:
    void SetUp() override {
        root = testing_rig::home() / "root";
        fs::create_directories(root);
        // fs::canonical throws on a path that does not exist, so the folder has to be made first.
        root = fs::canonical(root);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no command runs against
        // an unregistered root.
        ASSERT_TRUE(file_manager::add_default_allowed_root(root.string()).ok());
    }
    fs::path root;
};

}  // namespace

TEST_F(Browser, ListingOrderAndKinds) {
    // The names are picked for the order and the extension rule: mixed case, a leading dot, a
    // trailing dot and an upper-case extension.
    for (const char* f : {".hidden", "B.txt", "a.md", "Photo.JPG", "memo."}) testing_rig::write_file(root / f, "x");
    fs::create_directories(root / "Zeta");
    fs::create_directories(root / "alpha");
    fs::create_directories(root / "backup.old");
    fs::create_symlink(root / "alpha", root / "link-dir");
    auto r = testing_rig::call("list_directory_entries", {{"path", root.string()}});
    ASSERT_TRUE(r.ok()) << r.body;
    std::vector<std::string> names;
    for (const auto& e : r.data()) names.push_back(e["name"]);
    // Folders come first, then the rest, each group sorted without regard to case: "alpha"
    // precedes "Zeta" and "a.md" precedes "B.txt", where a plain byte order would put the capitals
    // first. The link to a folder sorts among the files.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "backup.old", "Zeta", ".hidden", "a.md", "B.txt", "link-dir", "memo.", "Photo.JPG"}));
    auto item = [&](const std::string& name) {
        for (const auto& e : r.data())
            if (e["name"] == name) return e;
        return Json();
    };
    // Three outcomes have to stay distinct: a leading dot alone starts no extension (null), a
    // trailing dot gives an empty one (""), and a folder has none (null) even when its name holds
    // a dot, as "backup.old" does. A real extension is lower-cased.
    EXPECT_TRUE(item(".hidden")["ext"].is_null());
    EXPECT_EQ(item("B.txt")["ext"], "txt");
    EXPECT_EQ(item("Photo.JPG")["ext"], "jpg");
    EXPECT_EQ(item("memo.")["ext"], "");
    EXPECT_TRUE(item("backup.old")["ext"].is_null());
    EXPECT_TRUE(item("backup.old")["size_bytes"].is_null());
    // The entry describes the link itself, not the folder it points to.
    EXPECT_EQ(item("link-dir")["type"], "file");
    EXPECT_EQ(item("B.txt")["path"], (root / "B.txt").string());
    // Only the number of members is compared, six here, so a field added to the entries has to be
    // added to this list as well.
    EXPECT_EQ(std::vector<std::string>({"name", "path", "type", "ext", "size_bytes", "modified_at"}).size(), item("a.md").size());

    fs::path outside = testing_rig::home() / "outside";
    fs::create_directories(outside);
    EXPECT_EQ(testing_rig::call("list_directory_entries", {{"path", outside.string()}}).error(),
              "读取目录失败: 未授权：" + fs::canonical(outside).string() + " 不在默认授权目录内，请在执行时手动确认，或请前往 设置 > 文件权限");
    // a.md lies inside the allowed root, so the access check passes and the refusal comes from its
    // not being a folder.
    EXPECT_EQ(testing_rig::call("list_directory_entries", {{"path", (root / "a.md").string()}}).error(),
              "读取目录失败: 不是目录: " + (root / "a.md").string());
}

TEST_F(Browser, CreateFilesAndFolders) {
    // The whole body is compared once, which fixes the reply's envelope too: the order of its
    // members and a null `data` on failure.
    EXPECT_EQ(testing_rig::call("create_file_cmd", {{"path", root.string()}, {"name", "a/b"}}).body,
              R"({"ok":false,"data":null,"error":"创建文件失败: 名称不能包含路径分隔符"})");
    // "." holds no separator but gets the same refusal, since it would name the folder itself.
    EXPECT_EQ(testing_rig::call("create_file_cmd", {{"path", root.string()}, {"name", "."}}).error(), "创建文件失败: 名称不能包含路径分隔符");
    EXPECT_TRUE(testing_rig::call("create_file_cmd", {{"path", root.string()}, {"name", "  note.txt  "}}).ok());
    EXPECT_TRUE(fs::exists(root / "note.txt"));
    // A name is taken whatever kind of entry holds it: a file blocks a folder here, and a folder
    // blocks a file below. The message speaks of the kind that was asked for, not of the one
    // found.
    EXPECT_EQ(testing_rig::call("create_directory_cmd", {{"path", root.string()}, {"name", "note.txt"}}).error(),
              "创建目录失败: 目录已存在: " + (root / "note.txt").string());
    EXPECT_TRUE(testing_rig::call("create_directory_cmd", {{"path", root.string()}, {"name", "dir"}}).ok());
    EXPECT_EQ(testing_rig::call("create_file_cmd", {{"path", root.string()}, {"name", "dir"}}).error(),
              "创建文件失败: 文件已存在: " + (root / "dir").string());
    // The length is passed because building the string from the literal alone would stop at the
    // NUL and leave the valid name "a".
    EXPECT_EQ(testing_rig::call("create_file_cmd", {{"path", root.string()}, {"name", std::string("a\0b", 3)}}).error(),
              "创建文件失败: 名称不能包含空字符（U+0000）");
    // A dangling link of that name is never written through.
    fs::create_symlink(testing_rig::home() / "target-outside", root / "trap");
    // fs::exists follows links and reports false for a dangling one, so a check by it alone would
    // take the name as free and create the file at the link's target, outside the root.
    EXPECT_FALSE(testing_rig::call("create_file_cmd", {{"path", root.string()}, {"name", "trap"}}).ok());
    EXPECT_FALSE(fs::exists(testing_rig::home() / "target-outside"));
}

TEST_F(Browser, ImportPicksFreeNames) {
    fs::path src = testing_rig::home() / "src";
    fs::create_directories(src);
    testing_rig::write_file(src / "report.pdf", "pdf");
    testing_rig::write_file(src / "archive.tar.gz", "gz");
    testing_rig::write_file(src / ".env", "env");
    // One source given three times shows that a name is chosen against what the earlier copies of
    // the same call have already put in the folder.
    auto r = testing_rig::call("import_files_cmd", {{"path", root.string()}, {"sourcePaths", Json::array({(src / "report.pdf").string(),
                                                                                                            (src / "report.pdf").string(),
                                                                                                            (src / "report.pdf").string()})}});
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data(), Json::array({(root / "report.pdf").string(), (root / "report (1).pdf").string(), (root / "report (2).pdf").string()}));
    auto tar = testing_rig::call("import_files_cmd", {{"path", root.string()}, {"sourcePaths", {(src / "archive.tar.gz").string(), (src / "archive.tar.gz").string()}}});
    // The number goes before the last extension only, so "archive.tar.gz" becomes "archive.tar
    // (1).gz".
    EXPECT_EQ(tar.data()[1], (root / "archive.tar (1).gz").string());
    // The dangling link occupies ".env" though nothing exists behind it, so the import must move
    // on to the next name. The leading dot starts no extension, hence ".env (1)" with the number
    // at the end.
    fs::create_symlink(root / "gone", root / ".env");
    auto env = testing_rig::call("import_files_cmd", {{"path", root.string()}, {"sourcePaths", {(src / ".env").string()}}});
    EXPECT_EQ(env.data()[0], (root / ".env (1)").string());
    EXPECT_EQ(testing_rig::call("import_files_cmd", {{"path", root.string()}, {"sourcePaths", Json::array()}}).error(),
              "导入文件失败: 未选择要导入的文件");
    EXPECT_EQ(testing_rig::call("import_files_cmd", {{"path", root.string()}, {"sourcePaths", {src.string()}}}).error(),
              "导入文件失败: 不是文件: " + fs::canonical(src).string());
    // Sources are copied in order and a failure does not undo the earlier ones: ".env" and ".env
    // (1)" are taken, so the first source lands as ".env (2)" before the missing second one ends
    // the call with an error.
    auto partial = testing_rig::call("import_files_cmd", {{"path", root.string()}, {"sourcePaths", {(src / ".env").string(), (src / "missing").string()}}});
    EXPECT_EQ(partial.error(), "导入文件失败: 文件不存在: " + (src / "missing").string());
    EXPECT_TRUE(fs::exists(root / ".env (2)"));
}

TEST_F(Browser, EntryCommands) {
    testing_rig::write_file(root / "a.txt", "hello");
    testing_rig::write_file(root / "b.txt", "b");
    EXPECT_EQ(testing_rig::call("read_file_content", {{"path", (root / "a.txt").string()}}).data(), "hello");
    EXPECT_EQ(testing_rig::call("rename_entry_cmd", {{"path", (root / "a.txt").string()}, {"newName", "b.txt"}}).error(),
              "重命名失败: 目标名称已存在: b.txt");
    EXPECT_EQ(testing_rig::call("rename_entry_cmd", {{"path", (root / "a.txt").string()}, {"newName", "c.txt"}}).data(),
              (root / "c.txt").string());
    EXPECT_EQ(testing_rig::call("read_file_content", {{"path", root.string()}}).error(), "读取文件失败: 不是文件");
    // The explicit length keeps the final NUL byte in the content.
    testing_rig::write_file(root / "bin.dat", std::string("\xff\xfe\x00", 3));
    EXPECT_EQ(testing_rig::call("read_file_content", {{"path", (root / "bin.dat").string()}}).error(),
              "读取文件失败: 该文件是二进制文件，无法作为文本预览");
    // 2097152 is 2 * 1024 * 1024, exactly the limit, which is still accepted. The next size,
    // 3000000 / 1048576 = 2.86, is shown rounded as 2.9 MB.
    testing_rig::write_file(root / "two.txt", std::string(2097152, 'a'));
    EXPECT_TRUE(testing_rig::call("read_file_content", {{"path", (root / "two.txt").string()}}).ok());
    testing_rig::write_file(root / "three.txt", std::string(3000000, 'a'));
    EXPECT_EQ(testing_rig::call("read_file_content", {{"path", (root / "three.txt").string()}}).error(),
              "读取文件失败: 文件过大 (2.9 MB)，超过 2MB 预览限制");

    fs::create_directories(root / "d/e");
    testing_rig::write_file(root / "d/e/f.txt", "f");
    fs::create_symlink(root / "b.txt", root / "d/link");
    // Deleting a link removes the link and leaves its target, which the next line confirms. A
    // folder is deleted with everything below it.
    EXPECT_TRUE(testing_rig::call("delete_entry_cmd", {{"path", (root / "d/link").string()}}).ok());
    EXPECT_TRUE(fs::exists(root / "b.txt"));
    EXPECT_TRUE(testing_rig::call("delete_entry_cmd", {{"path", (root / "d").string()}}).ok());
    EXPECT_FALSE(fs::exists(root / "d"));
    EXPECT_EQ(testing_rig::call("delete_entry_cmd", {{"path", (root / "d").string()}}).error(),
              "删除失败: 路径不存在: " + (root / "d").string());
    fs::path outside = testing_rig::home() / "outside";
    fs::create_directories(outside);
    fs::create_symlink(outside, root / "out");
    // The link lies in the root but its target does not, and access is judged by the target, so
    // even removing the link is refused. "d/link" passed above because b.txt is inside the root.
    EXPECT_TRUE(testing_rig::call("delete_entry_cmd", {{"path", (root / "out").string()}}).error().starts_with("删除失败: 未授权："));
}

TEST_F(Browser, ANameThatIsNotUtf8IsListedReadRenamedAndDeletedByItsRealBytes) {
    const std::string raw = std::string("caf\xE9") + ".txt";  // Latin-1 "café"
    testing_rig::write_file(root / raw, "bonjour");
    auto r = testing_rig::call("list_directory_entries", {{"path", root.string()}});
    ASSERT_TRUE(r.ok()) << r.body;
    ASSERT_EQ(r.data().size(), 1u) << r.body;
    const Json e = r.data()[0];
    // The display name replaces the stray byte with U+FFFD and so cannot lead back to the file.
    // The path also writes the byte's value in hex after the mark, E9 here, and that is the form
    // the other commands turn back into the real name.
    EXPECT_EQ(e["name"], "caf\xEF\xBF\xBD.txt");
    const std::string path = e["path"];
    // The literal is split because a hex escape takes in every hex digit that follows; unsplit,
    // the "E9" would become part of \xBD.
    EXPECT_EQ(path, (root / "caf\xEF\xBF\xBD" "E9.txt").string());
    EXPECT_EQ(e["ext"], "txt");
    EXPECT_EQ(testing_rig::call("read_file_content", {{"path", path}}).data(), "bonjour");
    auto renamed = testing_rig::call("rename_entry_cmd", {{"path", path}, {"newName", "cafe.txt"}});
    ASSERT_TRUE(renamed.ok()) << renamed.body;
    EXPECT_TRUE(fs::exists(root / "cafe.txt"));
    EXPECT_FALSE(fs::exists(root / raw));
    // A folder of such a name: listed inside and deleted through the path the listing gave.
    const std::string folder = std::string("d\xFF");
    fs::create_directories(root / folder);
    testing_rig::write_file(root / folder / "in.txt", "x");
    auto inner = testing_rig::call("list_directory_entries", {{"path", (root / "d\xEF\xBF\xBD" "FF").string()}});
    ASSERT_TRUE(inner.ok()) << inner.body;
    ASSERT_EQ(inner.data().size(), 1u);
    // Paths of entries inside such a folder keep the marked form of the parent, so they can be
    // passed on in turn.
    EXPECT_EQ(inner.data()[0]["path"], (root / "d\xEF\xBF\xBD" "FF" / "in.txt").string());
    EXPECT_TRUE(testing_rig::call("delete_entry_cmd", {{"path", (root / "d\xEF\xBF\xBD" "FF").string()}}).ok());
    EXPECT_FALSE(fs::exists(root / folder));
    // A real name that holds U+FFFD and hex digits is taken as written.
    testing_rig::write_file(root / "x\xEF\xBF\xBD" "41", "literal");
    // Read as a marked byte, "41" would stand for 'A' and lead to "xA", which is not there; the
    // name that exists as written has to win.
    EXPECT_EQ(testing_rig::call("read_file_content", {{"path", (root / "x\xEF\xBF\xBD" "41").string()}}).data(), "literal");
}
