/*
 * Checks the file layer under the settings: replacing one file through a temporary and a rename,
 * replacing several as a batch, caching parsed files, and creating the runtime files. The batch
 * tests watch or break single disk steps through a hook, and one test pins the clock that goes
 * into temporary names. Hook, clock, document cache and parse counter are shared by the whole
 * process, so tests reset the counter before using it and put hook and clock back before their
 * assertions.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "config/settings.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using testing_rig::read_file;
using testing_rig::write_file;

namespace {

// The file's whole text is the parsed value, so a test can tell which version of the file a read
// returned.
struct Doc {
    std::string text;
    bool operator==(const Doc&) const = default;
};

// The static is built on first use and outlives a single test, so entries from one test are still
// there in the next.
config::settings::ConfigCache<Doc>& doc_cache() {
    static config::settings::ConfigCache<Doc> cache;
    return cache;
}

// Counts parser runs, which is how the tests tell a cache hit from a fresh parse. Nothing resets
// it between tests, so each test that checks it sets it to 0 first.
int g_parses = 0;

// Reads through the shared cache: a missing file gives "default", the exact text "bad" is a parse
// error, and other text becomes the Doc as it stands.
util::Result<Doc> read_doc(const fs::path& path) {
    return config::settings::read_cached_config<Doc>(doc_cache(), path, Doc{"default"},
                                                     [](const std::string& t) {
                                                         ++g_parses;
                                                         if (t == "bad")
                                                             return util::Result<Doc>(util::err("bad doc"));
                                                         return util::Result<Doc>(Doc{t});
                                                     });
}

// Two writes in quick succession can get the same timestamp. Moving it 5 seconds ahead makes the
// second write visible to a cache that compares modification times.
void bump_mtime(const fs::path& p) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
}

}  // namespace

TEST(AtomicWrite, ReplacesFileAndCreatesFolders) {
    fs::path target = testing_rig::vexalo_root() / "settings" / "a.toml";
    ASSERT_TRUE(config::settings::atomic_write(target, "one").ok());
    // The first call had no target yet; this one has to replace an existing file.
    ASSERT_TRUE(config::settings::atomic_write(target, "two").ok());
    EXPECT_EQ(read_file(target), "two");
    for (const auto& e : fs::directory_iterator(target.parent_path()))
        EXPECT_EQ(e.path().filename(), "a.toml") << "no temporary file stays after a successful write";
}

TEST(AtomicWrite, ExistingTemporaryNameFailsAndKeepsTarget) {
    fs::path target = testing_rig::home() / "d" / "x.toml";
    write_file(target, "old");
    // With the clock pinned, the temporary name is known in advance and the test can occupy it
    // before the write.
    config::settings::pin_temporary_clock_for_tests(1234567);
    fs::path tmp = config::settings::temporary_path(target, 1234567);
    write_file(tmp, "someone else's");
    auto s = config::settings::atomic_write(target, "new");
    // Unpinned before the assertions, because a failing ASSERT leaves the test at once and would
    // keep the clock pinned for later tests.
    config::settings::pin_temporary_clock_for_tests(std::nullopt);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "创建临时文件失败: " + tmp.string() + ": File exists");
    // The name is a dot, the target's name, the process id in hex, the clock value in hex and
    // .tmp; 1234567 is 0x12d687. The leading dot keeps it hidden, and the process id keeps two
    // processes apart even at the same clock value.
    EXPECT_EQ(
        tmp.filename().string(), ".x.toml." + [] {
            char b[16];
            std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(::getpid()));
            return std::string(b);
        }() + ".12d687.tmp");
    EXPECT_EQ(read_file(target), "old");
    // Cleaning up after the failure must not remove a temporary that this call did not create.
    EXPECT_EQ(read_file(tmp), "someone else's");
}

TEST(AtomicWrite, KillDuringSavesLeavesOldOrNewFileWhole) {
    fs::path target = testing_rig::home() / "k.toml";
    // A mebibyte takes long enough to write that a kill can land in the middle. Both texts have
    // the same length but different letters, so a mixed file fails the comparison even at full
    // size.
    const std::string old_text(1 << 20, 'o');
    const std::string new_text(1 << 20, 'n');
    write_file(target, old_text);
    for (int round = 0; round < 5; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it cannot return into the test runner and run
            // the remaining tests a second time.
            for (;;) (void)config::settings::atomic_write(target, new_text);
        }
        // The waits are 5, 12, 19, 26 and 33 ms, so the kills strike at different points of the
        // save.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 7));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Read after waitpid, when the child is gone and can no longer rename anything over the
        // target. The old text is not restored between rounds, so later rounds may start from the
        // new one.
        std::string now = read_file(target);
        EXPECT_TRUE(now == old_text || now == new_text) << "size " << now.size();
    }
}

// Three files in two folders: every temporary is flushed before the first rename, each flushed
// temporary is one of the three, the renames go in the order given, and each folder is flushed once,
// after the last rename in it.
TEST(AtomicWriteTogether, FlushesAllBeforeRenamingAndEachFolderOnceAfter) {
    using config::settings::DiskStep;
    const fs::path a = testing_rig::home() / "a", b = testing_rig::home() / "b";
    write_file(a / "one.json", "old one");
    std::vector<std::pair<DiskStep, fs::path>> steps;
    std::mutex mutex;
    // Records each step and lets it go ahead. The lock keeps the list intact should steps arrive
    // from more than one thread.
    config::settings::set_disk_step_hook_for_tests([&](DiskStep step, const fs::path& path) -> util::Status {
        std::lock_guard lock(mutex);
        steps.emplace_back(step, path);
        return {};
    });
    const std::vector<config::settings::FileReplacement> files = {
        {a / "one.json", "new one"}, {b / "two.json", "new two"}, {a / "three.json", "new three"}};
    auto written = config::settings::atomic_write_together(files);
    // The hook refers to local variables of this test, so it has to be removed before they go out
    // of scope.
    config::settings::set_disk_step_hook_for_tests({});

    ASSERT_EQ(written.size(), 3u);
    for (const auto& s : written) EXPECT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(read_file(a / "one.json"), "new one");
    EXPECT_EQ(read_file(b / "two.json"), "new two");
    EXPECT_EQ(read_file(a / "three.json"), "new three");
    for (const fs::path& folder : {a, b})
        for (const auto& e : fs::directory_iterator(folder))
            EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

    // Three file flushes, three renames and two folder flushes make eight.
    ASSERT_EQ(steps.size(), 8u);
    std::set<fs::path> flushed;  // the target of each flushed temporary
    // The flushes may come in any order, so their targets go into a set; one file flushed twice
    // would leave the set short of three.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(steps[i].first, DiskStep::SyncFile) << i;
        // The clock is not pinned here, so the full temporary name is unknown. A step is matched
        // by its folder and by a prefix such as ".one.json."; the 0 passed to temporary_path does
        // not matter, since just the parent folder of its result is used.
        for (const auto& f : files)
            if (steps[i].second ==
                    config::settings::temporary_path(f.path, 0).parent_path() / steps[i].second.filename() &&
                steps[i].second.filename().string().starts_with("." + f.path.filename().string() + "."))
                flushed.insert(f.path);
    }
    EXPECT_EQ(flushed, (std::set<fs::path>{a / "one.json", b / "two.json", a / "three.json"}));
    const std::vector<std::pair<DiskStep, fs::path>> after = {{DiskStep::Rename, a / "one.json"},
                                                              {DiskStep::Rename, b / "two.json"},
                                                              {DiskStep::Rename, a / "three.json"},
                                                              {DiskStep::SyncFolder, a},
                                                              {DiskStep::SyncFolder, b}};
    // From the fourth step on the order is fixed. Folder a appears once although two files were
    // renamed into it.
    EXPECT_EQ(std::vector(steps.begin() + 3, steps.end()), after);
}

// A step that fails, for each kind of step: the file it concerns reports it with the step's text and
// keeps its old text when the rename did not happen; the other file is replaced all the same.
TEST(AtomicWriteTogether, FailedStepStaysWithItsFile) {
    using config::settings::DiskStep;
    struct Case {
        DiskStep step;
        bool first_renamed;  // whether one.json holds its new text afterwards
    };
    int n = 0;
    // A failed folder flush comes after the rename, so the file reports an error although its new
    // text is already in place.
    for (const Case& c :
         {Case{DiskStep::SyncFile, false}, Case{DiskStep::Rename, false}, Case{DiskStep::SyncFolder, true}}) {
        // n grows between the two lines, so the rounds use f0 with g1, f1 with g2 and f2 with g3,
        // and no round sees another's files. Separate folders also keep a failed folder flush away
        // from the second file.
        const fs::path dir = testing_rig::home() / ("f" + std::to_string(n++));
        const fs::path other = testing_rig::home() / ("g" + std::to_string(n));
        write_file(dir / "one.json", "old");
        config::settings::set_disk_step_hook_for_tests(
            [&](DiskStep step, const fs::path& path) -> util::Status {
                // A folder flush passes the folder itself, while the file steps pass a path inside
                // it, so both forms have to be matched.
                const bool mine = path == dir || path.parent_path() == dir;
                if (step == c.step && mine) return util::err("注入的失败");
                return {};
            });
        const std::vector<config::settings::FileReplacement> files = {{dir / "one.json", "new"},
                                                                      {other / "two.json", "two"}};
        auto written = config::settings::atomic_write_together(files);
        config::settings::set_disk_step_hook_for_tests({});
        ASSERT_FALSE(written[0].ok());
        EXPECT_EQ(written[0].error(), "注入的失败");
        EXPECT_EQ(read_file(dir / "one.json"), c.first_renamed ? "new" : "old");
        // One file's failure must neither stop the other nor show in its status.
        EXPECT_TRUE(written[1].ok()) << written[1].error();
        EXPECT_EQ(read_file(other / "two.json"), "two");
    }
}

TEST(CachedConfig, MissingFileDefaultThenCreateChangeDelete) {
    fs::path path = testing_rig::vexalo_root() / "settings" / "doc.toml";
    g_parses = 0;
    auto first = read_doc(path);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->text, "default");
    EXPECT_FALSE(fs::exists(path.parent_path())) << "a read creates nothing";

    write_file(path, "v1");
    EXPECT_EQ(read_doc(path)->text, "v1");
    EXPECT_EQ(read_doc(path)->text, "v1");
    EXPECT_EQ(g_parses, 1) << "unchanged file is served from the cache";

    // The parser's error must reach the caller; serving the cached "v1" would hide that the file
    // is broken.
    write_file(path, "bad");
    bump_mtime(path);
    auto bad = read_doc(path);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "bad doc");

    fs::remove(path);
    EXPECT_EQ(read_doc(path)->text, "default") << "a deleted file reads as the default, not the old value";
}

TEST(CachedConfig, SaveRefreshesCacheWithoutReparse) {
    fs::path path = testing_rig::vexalo_root() / "settings" / "doc.toml";
    g_parses = 0;
    // The saved value goes into the cache along with the file, so the read below returns it with
    // the parser never called.
    auto s = config::settings::save_cached_config<Doc>(
        doc_cache(), path, Doc{"saved"}, [](const Doc& d) -> util::Result<std::string> { return d.text; });
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(read_doc(path)->text, "saved");
    EXPECT_EQ(g_parses, 0);
    EXPECT_EQ(read_file(path), "saved");
}

TEST(RuntimeFiles, CreatedOnceAndNeverRewritten) {
    ASSERT_TRUE(config::settings::ensure_vexalo_runtime_files().ok());
    fs::path work = testing_rig::vexalo_root() / "work";
    EXPECT_TRUE(fs::is_directory(work / "stat"));
    EXPECT_EQ(fs::file_size(work / "memory" / "memory.md"), 0u);
    std::string soul = read_file(work / "soul.md");
    // This is a size in bytes, so changing a single character of the template breaks the check.
    EXPECT_EQ(soul.size(), 1928u);
    EXPECT_EQ(soul.rfind("---\ntitle: \"SOUL.md - 维萨洛\"\n", 0), 0u);
    EXPECT_NE(soul.find("\n\n# SOUL.md - 维萨洛长期灵魂补充\n"), std::string::npos);
    EXPECT_TRUE(soul.ends_with("它可以持续进化。_\n"));

    // These files belong to the user once they exist, so a second call must keep edited text.
    write_file(work / "soul.md", "mine");
    write_file(work / "memory" / "memory.md", "notes");
    ASSERT_TRUE(config::settings::ensure_vexalo_runtime_files().ok());
    EXPECT_EQ(read_file(work / "soul.md"), "mine");
    EXPECT_EQ(read_file(work / "memory" / "memory.md"), "notes");
}

TEST(RuntimeFiles, NonFilePathsFail) {
    fs::path work = testing_rig::vexalo_root() / "work";
    // A folder where the file should be counts as an error; treating it as present would only move
    // the failure to a later read.
    fs::create_directories(work / "soul.md");
    auto s = config::settings::ensure_vexalo_runtime_files();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "个性文件路径不是文件: " + (work / "soul.md").string());

    fs::remove(work / "soul.md");
    // remove just returns false for a missing path, so this works whether or not the failed call
    // got as far as creating memory.md.
    fs::remove(work / "memory" / "memory.md");
    fs::create_directories(work / "memory" / "memory.md");
    s = config::settings::ensure_vexalo_runtime_files();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "主记忆路径不是文件: " + (work / "memory" / "memory.md").string());
}
