// The file-access policy through its commands and checks.
#include <gtest/gtest.h>

#include <thread>

#include "file_manager/file_manager.hpp"
#include "support/ipc.hpp"
#include "support/test_env.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using app::Json;
using file_manager::AccessCheckResult;

// Checks which paths the file-access policy allows, refuses or leaves to be authorized, and how
// its settings file is read and rewritten. Tests change the policy through commands, through
// direct calls or by writing the TOML file by hand, then ask check_path_access for a verdict on a
// path. All these ways meet in the one file that store() names, so an edit made by one must show
// in the others. The working folder and the environment belong to the whole process, so tests that
// change them put them back.
fs::path store() { return testing_rig::vexalo_root() / "settings" / "file_roots.toml"; }

// Makes a folder under the rig's home and returns its resolved path. Verdicts and stored roots
// carry resolved paths, so comparing them with an unresolved one would fail wherever the home is
// reached through a link.
fs::path made(const std::string& rel) {
    fs::path p = testing_rig::home() / rel;
    fs::create_directories(p);
    return fs::canonical(p);
}

}  // namespace

TEST(Policy, EmptyPolicyCreatesNoFile) {
    auto r = testing_rig::call("get_file_access_policy");
    // The body is compared as text, so the order of the members counts as well as their values.
    EXPECT_EQ(r.body,
              R"({"ok":true,"data":{"allow_all_directories":false,"default_allowed_roots":[],"runtime_allowed_roots":[],"protected_roots":[],"commands_confined":true},"error":null})");
    auto check = file_manager::check_path_access(made("x"));
    EXPECT_EQ(check.kind, AccessCheckResult::NeedsAuthorization);
    // Reading the policy and checking a path must not write the settings file; only a change to
    // the policy may create it.
    EXPECT_FALSE(fs::exists(store()));
    // Built-in protected places are refused before they exist, too.
    EXPECT_EQ(file_manager::check_path_access(testing_rig::vexalo_root() / "settings" / "new.toml").kind, AccessCheckResult::Denied);
    EXPECT_EQ(file_manager::check_path_access(testing_rig::vexalo_root() / "config.toml").kind, AccessCheckResult::Denied);
    // The implicit roots are allowed without any file.
    EXPECT_EQ(file_manager::check_path_access(testing_rig::vexalo_root() / "work/workspace/a.txt").kind, AccessCheckResult::Allowed);
}

TEST(Policy, AddDefaultRootAndNormalisation) {
    fs::path docs = made("Documents");
    auto r = testing_rig::call("add_default_allowed_root_cmd", {{"path", "~/Documents"}});
    ASSERT_TRUE(r.ok()) << r.body;
    EXPECT_EQ(r.data()["default_allowed_roots"][0], Json({{"path", docs.string()}, {"name", "Documents"}}));
    // The same list is written under both `roots` and `default_allowed_roots`, and "~" is stored
    // expanded.
    EXPECT_EQ(testing_rig::read_file(store()), "roots = [\"" + docs.string() + "\"]\ndefault_allowed_roots = [\"" + docs.string() +
                                                   "\"]\nruntime_allowed_roots = []\nprotected_roots = []\nallow_all_directories = false\n");
    auto missing = testing_rig::call("add_default_allowed_root_cmd", {{"path", "~/nope"}});
    EXPECT_EQ(missing.error(), "添加默认授权目录失败: 目录不存在: " + (testing_rig::home() / "nope").string());

    // Hand-written: "~" forms, a duplicate with a trailing slash, a file and a missing folder.
    fs::path other = made("Other");
    testing_rig::write_file(other / "f.txt", "x");
    // Only `roots` is given, yet it serves as the default list. Five entries shrink to two: both
    // spellings of Documents are one folder, f.txt is not a folder and "gone" does not exist.
    testing_rig::write_file(store(), "roots = [\"~/Documents\", \"~/Documents/\", \"~/Other\", \"~/Other/f.txt\", \"~/gone\"]\n");
    EXPECT_EQ(file_manager::check_path_access(docs / "a.txt").kind, AccessCheckResult::Allowed);
    // The check above is enough to have the file rewritten in its normal form. With two entries an
    // array is laid out one per line, unlike the single-entry form earlier.
    EXPECT_EQ(testing_rig::read_file(store()), "roots = [\n    \"" + docs.string() + "\",\n    \"" + other.string() +
                                                   "\",\n]\ndefault_allowed_roots = [\n    \"" + docs.string() + "\",\n    \"" +
                                                   other.string() + "\",\n]\nruntime_allowed_roots = []\nprotected_roots = []\nallow_all_directories = false\n");
    // /a/bc does not lie below /a/b.
    fs::path sibling = made("Documents2");
    // "Documents2" starts with the text of the allowed "Documents", so comparing the paths as
    // plain strings would let it through; they have to be compared part by part.
    EXPECT_EQ(file_manager::check_path_access(sibling).kind, AccessCheckResult::NeedsAuthorization);

    testing_rig::write_file(store(), "roots = [\n");
    auto broken = testing_rig::call("get_file_access_policy");
    EXPECT_FALSE(broken.ok());
    EXPECT_TRUE(broken.error().starts_with("读取文件权限失败: 解析目录配置失败 " + store().string() + ": ")) << broken.error();
    // With an unreadable policy the verdict is Error, neither Allowed nor NeedsAuthorization, even
    // for a folder that was allowed a moment ago.
    EXPECT_EQ(file_manager::check_path_access(docs).kind, AccessCheckResult::Error);
}

TEST(Policy, RootCommandsRefuseRelativeFoldersAndLeaveTheStoreAlone) {
    // A folder of that name exists in the working folder: it must not be taken from there.
    std::error_code ec;
    // Having the folder really exist rules out "not found" as the cause of the refusal, which must
    // come from the path being relative.
    fs::create_directories(fs::current_path() / "relative_root_probe" / "sub", ec);
    struct Case { const char* command; const char* prefix; };
    const Case cases[] = {{"add_default_allowed_root_cmd", "添加默认授权目录失败: "},
                          {"remove_default_allowed_root_cmd", "移除默认授权目录失败: "},
                          {"add_protected_root_cmd", "添加受保护目录失败: "},
                          {"remove_protected_root_cmd", "移除受保护目录失败: "}};
    for (const auto& c : cases) {
        for (const char* path : {"relative_root_probe/sub", "./relative_root_probe", " relative_root_probe "}) {
            auto r = testing_rig::call(c.command, {{"path", path}});
            // The message carries the path without its surrounding blanks, so the third spelling
            // is reported as "relative_root_probe".
            EXPECT_EQ(r.error(), std::string(c.prefix) + "请填写绝对路径: " + util::trim_copy(path)) << c.command << " " << path;
        }
    }
    EXPECT_FALSE(fs::exists(store()));
    // The probe lies in the working folder, outside the rig's home, so it is removed here by hand.
    fs::remove_all(fs::current_path() / "relative_root_probe", ec);
}

TEST(Policy, ProtectedRootsBeatEverything) {
    fs::path docs = made("Documents");
    // The protected folder sits inside the allowed one, so both rules match k.txt and the outcome
    // shows which of them wins.
    fs::path secret = made("Documents/secret");
    ASSERT_TRUE(testing_rig::call("add_default_allowed_root_cmd", {{"path", docs.string()}}).ok());
    ASSERT_TRUE(testing_rig::call("add_protected_root_cmd", {{"path", secret.string()}}).ok());
    std::string denied = "已拒绝：" + (secret / "k.txt").string() + " 位于受保护目录内，无法执行操作（请前往 设置 > 文件权限）";
    auto r = file_manager::check_path_access(secret / "k.txt");
    EXPECT_EQ(r.kind, AccessCheckResult::Denied);
    EXPECT_EQ(r.message, denied);
    EXPECT_EQ(file_manager::check_path_access(docs / "open.txt").kind, AccessCheckResult::Allowed);
    ASSERT_TRUE(testing_rig::call("set_allow_all_directories_cmd", {{"enabled", true}}).ok());
    // The same refusal must hold with every directory allowed: that switch widens the allowed side
    // only.
    EXPECT_EQ(file_manager::check_path_access(secret / "k.txt").message, denied);
    // A path is refused for lying in a protected folder, not for containing one, so "/" is allowed
    // here.
    EXPECT_EQ(file_manager::check_path_access("/").kind, AccessCheckResult::Allowed);

    // The settings folder, config.toml and the master key file stay protected whatever is stored.
    for (const fs::path& p : {testing_rig::vexalo_root() / "settings" / "master_key.bin", testing_rig::vexalo_root() / "config.toml",
                              testing_rig::vexalo_root() / "settings"})
        EXPECT_EQ(file_manager::check_path_access(p).kind, AccessCheckResult::Denied) << p;
    // The variable is set after earlier checks have run and must take effect at once. key.bin was
    // never created, and it lies in an allowed root with every directory allowed, so only its role
    // as key file can deny it.
    setenv("VEXALO_MASTER_KEY_FILE", (docs / "key.bin").c_str(), 1);
    EXPECT_EQ(file_manager::check_path_access(docs / "key.bin").kind, AccessCheckResult::Denied);
    unsetenv("VEXALO_MASTER_KEY_FILE");
}

TEST(Policy, MissingPathsGrantsAndRuntimeRoots) {
    fs::path x = made("x");
    auto r = file_manager::check_path_access(x / "new/dir/file.txt");
    ASSERT_EQ(r.kind, AccessCheckResult::NeedsAuthorization);
    EXPECT_EQ(r.path, x / "new/dir/file.txt");
    // The folder offered for authorization is the nearest one that exists: "new" and "new/dir" are
    // missing, so it climbs to x. For an existing file, as below, it is the file's own folder.
    EXPECT_EQ(r.grant_dir, x);
    EXPECT_EQ(file_manager::ensure_path_allowed(x / "new/dir/file.txt").error(),
              "未授权：" + (x / "new/dir/file.txt").string() + " 不在默认授权目录内，请在执行时手动确认，或请前往 设置 > 文件权限");
    testing_rig::write_file(x / "f.txt", "x");
    EXPECT_EQ(file_manager::check_path_access(x / "f.txt").grant_dir, x);

    // Registering a file authorizes its folder, so the second call names the same root again and
    // the list stays at one entry.
    ASSERT_TRUE(file_manager::register_runtime_authorized_directory(x / "f.txt").ok());
    ASSERT_TRUE(file_manager::register_runtime_authorized_directory(x).ok());
    auto policy = testing_rig::call("get_file_access_policy");
    EXPECT_EQ(policy.data()["runtime_allowed_roots"].size(), 1u);
    EXPECT_EQ(file_manager::check_path_access(x / "new/dir/file.txt").kind, AccessCheckResult::Allowed);

    fs::path prot = made("p");
    ASSERT_TRUE(file_manager::add_protected_root(prot.string()).ok());
    // Authorization at run time cannot open a protected folder, not even for a file that does not
    // exist yet.
    auto refused = file_manager::register_runtime_authorized_directory(prot / "inner.txt");
    EXPECT_TRUE(refused.error().starts_with("已拒绝：" + prot.string()));

    fs::path below = made("x/below");
    ASSERT_TRUE(testing_rig::call("clear_runtime_allowed_roots_cmd").ok());
    ASSERT_TRUE(file_manager::register_runtime_authorized_directory(x).ok());
    ASSERT_TRUE(file_manager::register_runtime_authorized_directory(below).ok());  // inside a runtime root: nothing added
    ASSERT_TRUE(testing_rig::call("clear_runtime_allowed_roots_cmd").ok());
    // The order matters: with x registered first, the folder below it would add nothing. Going
    // from the inner to the outer one puts both on the list.
    ASSERT_TRUE(file_manager::register_runtime_authorized_directory(below).ok());
    ASSERT_TRUE(file_manager::register_runtime_authorized_directory(x).ok());
    auto added = testing_rig::call("add_default_allowed_root_cmd", {{"path", x.string()}});
    // Making x a default root drops the runtime entry for x itself but keeps the one for the
    // folder below it.
    EXPECT_EQ(added.data()["runtime_allowed_roots"], Json::parse("[{\"path\":\"" + below.string() + "\",\"name\":\"below\"}]"));
    auto cleared = testing_rig::call("clear_runtime_allowed_roots_cmd");
    EXPECT_TRUE(cleared.data()["runtime_allowed_roots"].empty());
    // Removing an existing folder that is not on the list succeeds and changes nothing, so the one
    // protected root added above remains.
    auto removed = testing_rig::call("remove_protected_root_cmd", {{"path", made("not-listed").string()}});
    EXPECT_EQ(removed.data()["protected_roots"].size(), 1u);
}

TEST(Policy, AProtectedFolderThatIsGoneStaysProtectedUntilRemoved) {
    fs::path prot = made("gone/inner");
    ASSERT_TRUE(file_manager::add_protected_root(prot.string()).ok());
    // The parent goes too, so the stored path can no longer be resolved through the folder that
    // held it.
    fs::remove_all(testing_rig::home() / "gone");
    auto policy = testing_rig::call("get_file_access_policy");
    EXPECT_EQ(policy.data()["protected_roots"], Json::parse("[{\"path\":\"" + prot.string() + "\",\"name\":\"inner\"}]"));
    // Allowed roots that are missing get dropped when the file is normalised; a protected one must
    // be kept, or deleting a folder would quietly lift its protection.
    EXPECT_NE(testing_rig::read_file(store()).find(prot.string()), std::string::npos);
    // What appears at its place again is protected at once.
    fs::create_directories(prot);
    EXPECT_EQ(file_manager::check_path_access(prot / "f.txt").kind, AccessCheckResult::Denied);
    fs::remove_all(testing_rig::home() / "gone");
    EXPECT_EQ(file_manager::check_path_access(prot / "f.txt").kind, AccessCheckResult::Denied);

    // Missing, it can still be taken off the list; a missing folder that is not listed cannot be named.
    auto other = testing_rig::call("remove_protected_root_cmd", {{"path", (testing_rig::home() / "never").string()}});
    EXPECT_TRUE(other.error().starts_with("移除受保护目录失败: 目录不存在: ")) << other.body;
    // The folder cannot be resolved any more, so it has to be matched against the path as stored.
    auto removed = testing_rig::call("remove_protected_root_cmd", {{"path", prot.string()}});
    ASSERT_TRUE(removed.ok()) << removed.body;
    EXPECT_TRUE(removed.data()["protected_roots"].empty());
}

TEST(Policy, LinksAreJudgedByTheirTarget) {
    fs::path docs = made("Documents");
    fs::path outside = made("outside");
    ASSERT_TRUE(file_manager::add_default_allowed_root(docs.string()).ok());
    fs::create_symlink(outside, docs / "out");
    auto r = file_manager::check_path_access(docs / "out" / "f.txt");
    ASSERT_EQ(r.kind, AccessCheckResult::NeedsAuthorization);
    // Both the path and the folder to authorize name the link's target, so a grant covers the real
    // place and not the link inside Documents.
    EXPECT_EQ(r.path, outside / "f.txt");
    EXPECT_EQ(r.grant_dir, outside);
    // Cut at the NUL, this path would read as "a" inside the allowed folder and pass; the whole
    // string has to be refused instead. The NUL is pushed as a single character because appending
    // it as a literal would add nothing.
    std::string with_nul = docs.string() + "/a";
    with_nul.push_back('\0');
    with_nul += "b";
    EXPECT_EQ(file_manager::check_path_access(with_nul).kind, AccessCheckResult::Error);
}

// Each call reads the settings file, adds a folder and writes the file back. If two calls started
// from the same version, the later write would drop the other's folder, so all twenty have to be
// found at the end.
TEST(Policy, ConcurrentEditsAreNotLost) {
    std::vector<fs::path> folders;
    for (int i = 0; i < 20; ++i) folders.push_back(made("p" + std::to_string(i)));
    std::vector<std::thread> threads;
    for (const auto& f : folders)
        threads.emplace_back([f] { EXPECT_TRUE(testing_rig::call("add_protected_root_cmd", {{"path", f.string()}}).ok()); });
    for (auto& t : threads) t.join();
    std::string text = testing_rig::read_file(store());
    for (const auto& f : folders) {
        // The quotes belong to the search: without them ".../p1" would also be found inside
        // ".../p10" and hide a lost entry.
        EXPECT_NE(text.find("\"" + f.string() + "\""), std::string::npos) << f;
        EXPECT_EQ(file_manager::check_path_access(f / "x").kind, AccessCheckResult::Denied) << f;
    }
}

TEST(Policy, CacheFollowsHandEdits) {
    fs::path a = made("a");
    fs::path b = made("b");
    ASSERT_TRUE(file_manager::add_default_allowed_root(a.string()).ok());
    // These two checks load the policy before the file is replaced, so the verdicts after the edit
    // show whether a remembered copy is still being used.
    EXPECT_EQ(file_manager::check_path_access(a).kind, AccessCheckResult::Allowed);
    EXPECT_EQ(file_manager::check_path_access(b).kind, AccessCheckResult::NeedsAuthorization);
    // Same length, same second: the replaced file is still seen as a new version.
    testing_rig::write_file(store(), "default_allowed_roots = [\"" + b.string() + "\"]\n");
    EXPECT_EQ(file_manager::check_path_access(b).kind, AccessCheckResult::Allowed);
    // The hand-written list replaces the old one rather than adding to it, so a loses its access.
    // `default_allowed_roots` alone is enough, as `roots` alone was in the normalisation test.
    EXPECT_EQ(file_manager::check_path_access(a).kind, AccessCheckResult::NeedsAuthorization);
}

TEST(Policy, AMissingKeyFileGivenAsABareNameIsProtectedInTheCurrentFolder) {
    fs::path work = made("cwd");
    fs::path before = fs::current_path();
    // A bare key file name is resolved against the working folder, so this has to move before the
    // checks run.
    fs::current_path(work);
    setenv("VEXALO_MASTER_KEY_FILE", "key.bin", 1);
    // A path below the missing key file is denied as well, while its neighbour other.bin only
    // needs authorization: the protection covers the key's path and not the folder around it.
    auto inside = file_manager::check_path_access(work / "key.bin" / "x");
    auto beside = file_manager::check_path_access(work / "other.bin");
    // The verdicts are kept in variables so that the environment and working folder are restored
    // before anything is compared.
    unsetenv("VEXALO_MASTER_KEY_FILE");
    fs::current_path(before);
    EXPECT_EQ(inside.kind, AccessCheckResult::Denied);
    EXPECT_EQ(beside.kind, AccessCheckResult::NeedsAuthorization);
}

TEST(Policy, ALinkChangedBetweenChecksIsJudgedByItsNewTarget) {
    fs::path docs = made("Documents");
    fs::path inner = made("Documents/inner");
    ASSERT_TRUE(file_manager::add_default_allowed_root(docs.string()).ok());
    fs::path link = docs / "l";
    fs::create_directory_symlink(inner, link);
    // This check sees the link while it leads to an allowed folder. The path's text stays the same
    // from here on, so a verdict or a resolved path remembered for it would be wrong after each
    // change below.
    EXPECT_EQ(file_manager::check_path_access(link / "f.txt").kind, AccessCheckResult::Allowed);
    fs::create_directories(testing_rig::vexalo_root() / "settings");
    // fs::remove takes away the link only; the folder behind it stays.
    fs::remove(link);
    fs::create_directory_symlink(testing_rig::vexalo_root() / "settings", link);
    // The link still lies in an allowed root, but it now leads into the settings folder, and
    // protection follows the target.
    EXPECT_EQ(file_manager::check_path_access(link / "f.txt").kind, AccessCheckResult::Denied);
    fs::remove(link);
    fs::path elsewhere = made("elsewhere");
    fs::create_directory_symlink(elsewhere, link);
    auto r = file_manager::check_path_access(link / "f.txt");
    EXPECT_EQ(r.kind, AccessCheckResult::NeedsAuthorization);
    EXPECT_EQ(r.path, elsewhere / "f.txt");
}
