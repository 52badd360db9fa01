// Logging: the VEXALO_LOG filter, the run's files as the driver leaves them, degraded console
// output, the error-log split, listing and clean-up.
//
// Logging starts once per process, so every check that starts it runs in a child: the real driver
// (build/bin/vexalo-ipc) or a fork of this test that starts logging, emits records and exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "logging/filter.hpp"
#include "logging/logging.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_rig::home;
using testing_rig::read_file;

namespace {

// The path hangs off the test's home, which run_driver hands to the driver as HOME, so both sides
// mean the same folder. Nothing here creates it: a test may seed it first, or remove it between
// two runs.
fs::path logs_folder() {
    return home() / ".vexalo/work/logs";
}

// The newline that ends the text adds no empty element, so the size is the number of lines:
// "a\nb\n" gives 2 and an empty text gives 0.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every line has to be a complete JSON value: parse throws on a blank or broken one, which fails
// the test. An empty file gives an empty list. ordered_json keeps keys as written, so callers can
// check their order.
std::vector<ordered_json> records_of(const fs::path& file) {
    std::vector<ordered_json> records;
    for (const std::string& line : lines_of(read_file(file))) records.push_back(ordered_json::parse(line));
    return records;
}

// The one file of the logs folder (or of its errors folder) that this run wrote.
fs::path only_file(const fs::path& folder, const std::string& suffix) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        // "x.error.log" also ends with ".log", so the plain suffix has to shut it out by name. The
        // regular-file test skips folders such as "errors".
        if (e.is_regular_file() && name.ends_with(suffix) &&
            (suffix != ".log" || !name.ends_with(".error.log")))
            found.push_back(e.path());
    }
    // EXPECT, because ASSERT cannot be used in a function that returns a value. With two matches
    // the first in directory order comes back, which is unspecified, so a test that starts logging
    // twice must clear the folder in between.
    EXPECT_EQ(found.size(), 1u) << folder;
    return found.empty() ? fs::path() : found.front();
}

// Runs the driver once with the test's HOME; `env` is prepended to the command line.
testing_rig::ProcessResult run_driver(const std::string& env = "env -u VEXALO_LOG",
                                      const std::string& command = "list_log_files_cmd") {
    // The prefix may be an env call or plain shell assignments such as VEXALO_LOG=''. Both forms
    // accept the HOME assignment that follows, so the prefix must end where another assignment may
    // stand.
    return testing_rig::run_process(env + " HOME='" + home().string() + "' '" +
                                    (testing_rig::bin_dir() / "vexalo-ipc").string() + "' " + command);
}

// status is the child's exit code, or -1 when it did not exit normally, for example when a signal
// ended it.
struct ChildResult {
    int status = -1;
    std::string err;
};

// Forks; the child sets VEXALO_LOG (nullptr: unset), runs `body` (which normally starts logging),
// waits for the writers and exits 0. The child's stderr is captured.
ChildResult run_child(const char* vexalo_log, const std::function<void()>& body) {
    // A file rather than a pipe: the child cannot block on a full buffer while the parent sits in
    // waitpid, and the text can be read once the child is gone.
    fs::path err_file = home() / "child.stderr";
    // Output still buffered here would be copied into the child by fork and printed a second time
    // by the child's own flush.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // O_TRUNC because one test may fork several children that use the same file, and each
        // result must hold that child's output alone.
        int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        // Set before the body, since the body starts logging and the filter comes from this
        // variable. The change stays in the child; the parent's environment is untouched.
        if (vexalo_log) {
            setenv("VEXALO_LOG", vexalo_log, 1);
        } else {
            unsetenv("VEXALO_LOG");
        }
        body();
        // Must come before _exit, or records still on their way to the files could be missing when
        // the parent reads them.
        logging::flush_logs();
        std::fflush(nullptr);
        // _exit skips static destructors and atexit handlers, and keeps the child from returning
        // into the test runner and carrying on with the tests as a second process. That is also
        // why stdio is flushed by hand just above.
        _exit(0);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    ChildResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = read_file(err_file);
    return r;
}

// Turns each record into "LEVEL message", so one vector comparison checks count, order, level and
// text together.
std::vector<std::string> messages(const std::vector<ordered_json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r["level"].get<std::string>() + " " + r["fields"]["message"].get<std::string>());
    return out;
}

}  // namespace

// Builds filters straight from values without starting logging, so unlike the other tests it can
// run many cases in this process.
TEST(LogFilter, DirectivesFromTheEnvironment) {
    using logging::Level;
    struct Case {
        const char* value;  // nullptr: unset
        Level level;
        const char* target;
        bool passes;
    };
    // Unset means "info", while empty or only commas lets nothing through, not even Error. One bad
    // directive discards the whole value: after "info,x=bogus", x gets no Debug. The longest
    // matching target decides: with "warn,vexalo_work_lib::session=trace", session::store passes
    // Trace, while logging falls back to warn and so passes Warn but not Info. A target without a
    // level passes everything down to Trace.
    const Case cases[] = {
        {nullptr, Level::Info, "vexalo_work_lib", true},
        {nullptr, Level::Debug, "vexalo_work_lib", false},
        {"", Level::Error, "vexalo_work_lib", false},
        {",,", Level::Error, "vexalo_work_lib", false},
        {"info,x=bogus", Level::Info, "vexalo_work_lib", true},
        {"info,x=bogus", Level::Debug, "x", false},
        {"debg", Level::Info, "vexalo_work_lib", false},  // a bare word is a target directive
        {"\xff\xfe", Level::Info, "vexalo_work_lib", true},
        {"=debug", Level::Info, "vexalo_work_lib", true},  // unparsable: "info"
        {"a[span]=debug", Level::Debug, "a", false},       // unsupported selector: "info"
        {"debug", Level::Debug, "vexalo_work_lib::session", true},
        {"debug", Level::Trace, "vexalo_work_lib::session", false},
        {"DEBUG", Level::Debug, "vexalo_work_lib", true},
        {"off", Level::Error, "vexalo_work_lib", false},
        {",info,,", Level::Info, "vexalo_work_lib", true},
        {"warn,vexalo_work_lib::session=trace", Level::Trace, "vexalo_work_lib::session::store", true},
        {"warn,vexalo_work_lib::session=trace", Level::Info, "vexalo_work_lib::logging", false},
        {"warn,vexalo_work_lib::session=trace", Level::Warn, "vexalo_work_lib::logging", true},
        {"vexalo_work_lib=error,vexalo_work_lib::llm=debug", Level::Debug, "vexalo_work_lib::llm", true},
        {"vexalo_work_lib=error,vexalo_work_lib::llm=debug", Level::Warn, "vexalo_work_lib::tools", false},
        {"vexalo_work_lib::llm", Level::Trace, "vexalo_work_lib::llm", true},
        {"vexalo_work_lib::llm", Level::Error, "vexalo_work_lib", false},
    };
    for (const Case& c : cases) {
        logging::Filter f = logging::filter_from_env_value(c.value);
        EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
            << (c.value ? c.value : "<unset>") << " level " << static_cast<int>(c.level) << " " << c.target;
    }
}

TEST(LogFiles, DriverRunWritesStartRecordsAndNothingToStderr) {
    auto r = run_driver();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    fs::path log = only_file(logs_folder(), ".log");
    std::string stem = log.filename().string();
    // Cuts the four characters of ".log". What is left is the run's id, which must also name the
    // error log and appear as instance_id in the first record.
    stem.resize(stem.size() - 4);
    EXPECT_TRUE(std::regex_match(stem, std::regex(R"(^\d{8}-\d{6}\.\d{3}-[0-9a-f]{4}$)"))) << stem;
    // The error log is created at start, before there is any error, so a clean run leaves it
    // present and empty.
    EXPECT_TRUE(fs::is_regular_file(logs_folder() / "errors" / (stem + ".error.log")));
    EXPECT_EQ(fs::file_size(logs_folder() / "errors" / (stem + ".error.log")), 0u);

    std::vector<std::string> lines = lines_of(read_file(log));
    // ASSERT, because the code below indexes both lines.
    ASSERT_EQ(lines.size(), 2u) << read_file(log);
    ordered_json first = ordered_json::parse(lines[0]);
    // Compared as dumped text, so the order of the fields counts as well as their values.
    ordered_json expected_fields = {
        {"message", "日志系统已初始化"},
        {"instance_id", stem},
        {"log_file", log.string()},
        {"error_log_file", (logs_folder() / "errors" / (stem + ".error.log")).string()}};
    EXPECT_EQ(first["fields"].dump(), expected_fields.dump());
    EXPECT_EQ(first["target"], "vexalo_work_lib::logging");

    std::smatch m;
    // The second record is matched as raw text: the timestamp varies and is only checked for
    // shape, the rest must agree to the byte. The raw string needs its own delimiter because the
    // pattern itself contains a parenthesis followed by a quote.
    ASSERT_TRUE(std::regex_match(
        lines[1], m, std::regex(R"re(^\{"timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)",(.*)$)re")))
        << lines[1];
    EXPECT_EQ(m[2].str(),
              R"("level":"INFO","fields":{"message":"维萨洛工作台启动"},"target":"vexalo_work_lib"})");
}

TEST(LogFiles, FilterValueShapesTheFile) {
    // Empty: not even the start records.
    ASSERT_EQ(run_driver("VEXALO_LOG=''").status, 0);
    // Both files are still created; the filter only keeps records out of them.
    EXPECT_EQ(fs::file_size(only_file(logs_folder(), ".log")), 0u);
    fs::remove_all(logs_folder());

    // One bad directive: the whole value is ignored, "info" applies.
    auto r = run_driver("VEXALO_LOG='info,x=bogus'");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(messages(records_of(only_file(logs_folder(), ".log"))),
              (std::vector<std::string>{"INFO 日志系统已初始化", "INFO 维萨洛工作台启动"}));
    fs::remove_all(logs_folder());

    // "debug" lets DEBUG through; the default does not.
    auto emit_debug = [] {
        // Shared by two children that differ only in VEXALO_LOG. Their lists lack the second start
        // record seen in driver runs, because init_logging writes just the first one.
        logging::init_logging();
        logging::debug("vexalo_work_lib::test", "调试记录");
        logging::trace("vexalo_work_lib::test", "跟踪记录");
    };
    ASSERT_EQ(run_child("debug", emit_debug).status, 0);
    EXPECT_EQ(messages(records_of(only_file(logs_folder(), ".log"))),
              (std::vector<std::string>{"INFO 日志系统已初始化", "DEBUG 调试记录"}));
    fs::remove_all(logs_folder());
    ASSERT_EQ(run_child(nullptr, emit_debug).status, 0);
    EXPECT_EQ(messages(records_of(only_file(logs_folder(), ".log"))),
              (std::vector<std::string>{"INFO 日志系统已初始化"}));
}

TEST(LogFiles, ErrorRecordsAlsoGoToTheErrorLog) {
    auto r = run_child(nullptr, [] {
        logging::init_logging();
        logging::warn("vexalo_work_lib::test", "警告记录");
        // The quotes and the newline must come out escaped. A raw newline would split the record
        // over two lines and records_of would throw on the first half. The fields cover signed,
        // unsigned, floating, boolean and text values.
        logging::error("vexalo_work_lib::test", "错误 \"引号\"\n换行",
                       {{"count", 3}, {"ratio", 0.5}, {"ok", false}, {"who", "张三"}, {"size", 7u}});
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    auto all = records_of(only_file(logs_folder(), ".log"));
    EXPECT_EQ(messages(all), (std::vector<std::string>{"INFO 日志系统已初始化", "WARN 警告记录",
                                                       "ERROR 错误 \"引号\"\n换行"}));
    auto errors = records_of(only_file(logs_folder() / "errors", ".error.log"));
    ASSERT_EQ(errors.size(), 1u);
    // Index 2 is the error, after the start record and the warning. The dumps include the
    // timestamp, so both files must carry the very same record, not two made separately.
    EXPECT_EQ(errors[0].dump(), all[2].dump());
    // Fields keep their declared order and their JSON types.
    EXPECT_EQ(errors[0]["fields"].dump(),
              R"({"message":"错误 \"引号\"\n换行","count":3,"ratio":0.5,"ok":false,"who":"张三","size":7})");
    std::vector<std::string> keys;
    for (const auto& [k, v] : errors[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
}

// The start record, written before the release, stays in the file; the later error reaches neither
// file. Exit status 0 also shows that the flush run_child makes afterwards copes with released
// writers.
TEST(LogFiles, ReleasedWritersTakeNoMoreRecords) {
    ASSERT_EQ(run_child(nullptr,
                        [] {
                            logging::init_logging();
                            logging::release_runtime_log_guards();
                            logging::error("vexalo_work_lib::test", "释放之后");
                        })
                  .status,
              0);
    EXPECT_EQ(messages(records_of(only_file(logs_folder(), ".log"))),
              (std::vector<std::string>{"INFO 日志系统已初始化"}));
    EXPECT_EQ(fs::file_size(only_file(logs_folder() / "errors", ".error.log")), 0u);
}

TEST(LogFiles, SecondStartEndsTheProcess) {
    auto r = run_child(nullptr, [] {
        logging::init_logging();
        logging::init_logging();
    });
    // The second start ends the child inside the body, so the _exit(0) in run_child is not reached
    // and 101 is the code of the failure itself.
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("failed to set global default subscriber"), std::string::npos) << r.err;
}

TEST(LogDegraded, LogsFolderIsAFileSoRecordsGoToStderrAsPlainText) {
    // A plain file in the folder's place makes two steps fail, creating the folder and then
    // opening the log file; each has its own warning, looked for below.
    testing_rig::write_file(logs_folder(), "not a folder");
    // The level is padded on the left to five characters, hence " INFO" and " WARN" with a space
    // inside the group.
    const std::regex line_shape(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) \S+: .*$)");
    // Plain pipes, and a terminal with NO_COLOR unset: never an escape character.
    for (const std::string& launcher :
         {std::string("env -u VEXALO_LOG -u NO_COLOR"), std::string("script-tty")}) {
        testing_rig::ProcessResult r;
        if (launcher == "script-tty") {
            // script runs the driver on a pseudo-terminal, where its stdout and stderr arrive
            // mixed. The pipeline strips the terminal's carriage returns and sends the lot to
            // stderr, so both launchers are read from r.err. The inner command uses single quotes
            // because it is placed between double quotes.
            std::string inner = "env -u VEXALO_LOG -u NO_COLOR HOME='" + home().string() + "' '" +
                                (testing_rig::bin_dir() / "vexalo-ipc").string() + "' list_log_files_cmd";
            r = testing_rig::run_process("script -qec \"" + inner + "\" /dev/null | tr -d '\\r' >&2");
        } else {
            r = run_driver(launcher);
        }
        ASSERT_EQ(r.status, 0) << launcher << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << launcher;
        std::vector<std::string> lines = lines_of(r.err);
        std::size_t record_lines = 0;
        bool degraded_warning = false;
        for (const std::string& line : lines) {
            if (!line.starts_with("20")) continue;  // the driver's own reply, under script
            ++record_lines;
            EXPECT_TRUE(std::regex_match(line, line_shape)) << line;
            if (line.find(" WARN vexalo_work_lib::logging: 日志系统已降级运行 detail=创建日志目录失败: ") !=
                std::string::npos)
                degraded_warning = true;
        }
        // At least the two degradation warnings and the driver's start record.
        EXPECT_GE(record_lines, 3u) << r.err;
        EXPECT_TRUE(degraded_warning) << r.err;
        EXPECT_NE(r.err.find(" INFO vexalo_work_lib: 维萨洛工作台启动"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("日志系统已降级运行 detail=无法打开日志文件 "), std::string::npos) << r.err;
    }
    // Logging must not delete or overwrite what stands in its way.
    EXPECT_EQ(read_file(logs_folder()), "not a folder");
}

TEST(LogDegraded, OnlyTheErrorLogOpensSoConsoleCarriesEverything) {
    auto r = run_child(nullptr, [] {
        // A folder where this run's log file would be: the log file cannot be opened.
        fs::create_directories(logging::current_log_file());
        // Works only if the start uses the same path that current_log_file gave beforehand.
        // Creating that folder also creates the logs folder above it.
        logging::init_logging();
        logging::warn("vexalo_work_lib::test", "警告记录");
        logging::error("vexalo_work_lib::test", "错误\x1b[31m红色", {{"path", "a\x1b[0mb"}});
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" WARN vexalo_work_lib::logging: 日志系统已降级运行 detail=无法打开日志文件 "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" WARN vexalo_work_lib::test: 警告记录\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ERROR vexalo_work_lib::test: 错误\\u{1b}[31m红色 path=a\\u{1b}[0mb\n"),
              std::string::npos)
        << r.err;
    auto errors = records_of(only_file(logs_folder() / "errors", ".error.log"));
    // The warnings go to the console but not into the error log, so the one error stands alone
    // there.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["fields"]["message"], "错误\x1b[31m红色");
}

TEST(LogDegraded, ErrorLogFolderMissingKeepsTheLogFileAndItsWarnings) {
    // An empty file named "errors" blocks the error folder only. Its name does not end in ".log",
    // so only_file does not count it.
    testing_rig::write_file(logs_folder() / "errors", "");
    auto r = run_driver();
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto records = records_of(only_file(logs_folder(), ".log"));
    // Start record, two warnings (folder not created, file not opened), driver's start record.
    // With the main log working, they go there and stderr stays empty.
    ASSERT_EQ(records.size(), 4u) << read_file(only_file(logs_folder(), ".log"));
    EXPECT_EQ(records[1]["fields"]["message"], "日志系统已降级运行");
    EXPECT_TRUE(records[1]["fields"]["detail"].get<std::string>().starts_with("创建错误日志目录失败: "));
    EXPECT_TRUE(records[2]["fields"]["detail"].get<std::string>().starts_with("无法打开错误日志文件 "));
    EXPECT_EQ(records[3]["fields"]["message"], "维萨洛工作台启动");
}

TEST(LogListing, StartDeletesOldLogsAndListsOnlyLogFilesNewestFirst) {
    // The age is set after writing, because writing resets the modification time. The two bytes
    // written are the size_bytes expected at the end.
    auto touch = [](const fs::path& p, const std::string& ago) {
        testing_rig::write_file(p, "x\n");
        ASSERT_EQ(testing_rig::run_process("touch -d '" + ago + "' '" + p.string() + "'").status, 0);
    };
    // Ages of 13 and 15 days lie on either side of the clean-up limit. y.LOG is recent, so its
    // absence from the listing comes from its extension and not from its age; sub.log has the
    // right name but is a folder.
    touch(logs_folder() / "old.log", "15 days ago");
    touch(logs_folder() / "errors" / "old.error.log", "15 days ago");
    touch(logs_folder() / "recent.log", "13 days ago");
    touch(logs_folder() / "old.LOG", "15 days ago");
    touch(logs_folder() / "x.txt", "15 days ago");
    touch(logs_folder() / "y.LOG", "1 hour ago");
    fs::create_directories(logs_folder() / "sub.log");

    // A fixed zone without daylight saving, so modified_at must end in +08:00 on whatever machine
    // runs the test.
    auto r = run_driver("TZ=Asia/Shanghai env -u VEXALO_LOG");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(logs_folder() / "old.log"));
    EXPECT_FALSE(fs::exists(logs_folder() / "errors" / "old.error.log"));
    EXPECT_TRUE(fs::exists(logs_folder() / "recent.log"));
    EXPECT_TRUE(fs::exists(logs_folder() / "old.LOG"));  // only the exact extension is ours
    EXPECT_TRUE(fs::exists(logs_folder() / "x.txt"));

    ordered_json reply = ordered_json::parse(r.out);
    ASSERT_TRUE(reply["ok"].get<bool>()) << r.out;
    const ordered_json& items = reply["data"];
    // This run's log, its error log and recent.log.
    ASSERT_EQ(items.size(), 3u) << r.out;
    std::string stem = items[0]["name"].get<std::string>();
    // The id has a dot of its own at index 15, after the eight digits, the dash and six more
    // digits. Searching from 16 finds the one that ends the id, whether the first item is the
    // ".log" or the ".error.log".
    stem = stem.substr(0, stem.find('.', 16));
    // Compared as a set, since the run's two files are written at nearly the same moment and
    // either may be listed first.
    std::set<std::string> first_two = {
        items[0]["kind"].get<std::string>() + " " + items[0]["name"].get<std::string>(),
        items[1]["kind"].get<std::string>() + " " + items[1]["name"].get<std::string>()};
    EXPECT_EQ(first_two, (std::set<std::string>{"all " + stem + ".log", "error " + stem + ".error.log"}));
    const ordered_json& last = items[2];
    EXPECT_EQ(last["name"], "recent.log");
    EXPECT_EQ(last["kind"], "all");
    EXPECT_EQ(last["path"], (logs_folder() / "recent.log").string());
    EXPECT_EQ(last["size_bytes"], 2);
    // The fraction may be absent or have 3, 6 or 9 digits, as file times differ in precision.
    EXPECT_TRUE(
        std::regex_match(last["modified_at"].get<std::string>(),
                         std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+08:00$)")))
        << last["modified_at"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : last.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "modified_at", "name", "path", "size_bytes"}));
}
