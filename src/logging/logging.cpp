/*
 * Takes records from any thread, filters and formats them on that thread, and hands the finished
 * lines to one background writer per log file. init_logging builds the filter, the writers and the
 * fallback console, then publishes them in a registry behind a lock; until then emit finds no
 * outputs and drops the record. Each writer owns a queue, a thread and a file descriptor, with
 * spdlog serving only as the last step that ends the line and passes it to the sink. Flushing and
 * releasing reach the writers through a second list in the registry, so a released writer stays in
 * the outputs but refuses new lines.
 */
#include "logging/logging.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>
#include <thread>

#include "home/home.hpp"
#include "logging/filter.hpp"
#include "util/guarded.hpp"
#include "util/open_below.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/private_files.hpp"

namespace fs = std::filesystem;

namespace logging {

namespace {

constexpr std::string_view kLoggingTarget = "vexalo_work_lib::logging";
// Records waiting for one file writer; a record that finds the queue full is dropped, so emitting
// never waits for the disk.
constexpr std::size_t kQueueLimit = 128000;
// Applies to each writer separately, as writers are stopped one after another.
constexpr auto kStopWait = std::chrono::milliseconds(1000);

// Names must stay within five characters, because console_line computes its padding as 5 minus the
// length in an unsigned type.
std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "INFO";
}

std::string json_text(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_value(const Field::Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return json_text(x);
            } else {
                // Numbers and booleans stay bare JSON values; a NaN or infinite double comes out
                // as null.
                return nlohmann::json(x).dump();
            }
        },
        v);
}

// The object is put together by hand, which keeps the key order fixed and the fields in the order
// given. JSON escaping turns a line break inside a text into \n, so a record stays on one line.
// Time stamp and level are inserted unescaped because they come from fixed formats.
template <class Fields>
std::string file_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                      std::string_view message, const Fields& fields) {
    std::string line;
    line.reserve(128 + message.size());
    line += "{\"timestamp\":\"";
    line += util::time_format::rfc3339_utc_micros(when);
    line += "\",\"level\":\"";
    line += level_name(level);
    line += "\",\"fields\":{\"message\":";
    line += json_text(message);
    for (const Field& f : fields) {
        line += ',';
        line += json_text(f.name);
        line += ':';
        line += json_value(f.value);
    }
    line += "},\"target\":";
    line += json_text(target);
    line += '}';
    return line;
}

// Text for a terminal: valid UTF-8 with every control character (C0, DEL, C1) written as \u{..},
// so no escape sequence can reach the console, whatever the record holds.
std::string console_safe(std::string_view raw) {
    std::string text = util::utf8_lossy(raw);
    std::string out;
    out.reserve(text.size());
    char esc[16];
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(esc, sizeof esc, "\\u{%x}", c);
            out += esc;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            std::snprintf(esc, sizeof esc, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
            out += esc;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

template <class Fields>
std::string console_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                         std::string_view message, const Fields& fields) {
    std::string line = util::time_format::rfc3339_utc_micros(when);
    std::string_view name = level_name(level);
    line += ' ';
    // Right-aligns the level to five columns: "WARN" gets one extra space, "ERROR" none.
    line.append(5 - name.size(), ' ');
    line += name;
    line += ' ';
    line += console_safe(target);
    line += ": ";
    line += console_safe(message);
    for (const Field& f : fields) {
        line += ' ';
        line += console_safe(f.name);
        line += '=';
        if (const auto* s = std::get_if<std::string>(&f.value)) {
            line += console_safe(*s);
        } else {
            line += json_value(f.value);
        }
    }
    return line;
}

// The records are formatted completely before they reach spdlog; the formatter only ends the line.
class PayloadLineFormatter : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<PayloadLineFormatter>();
    }
};

// Appends each formatted line to a file we opened ourselves (so that an open failure is ours to
// report with the system's text). Used only by its writer thread.
class AppendFileSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    // Takes ownership of the descriptor; the destructor closes it.
    explicit AppendFileSink(int fd) : fd_(fd) {}
    ~AppendFileSink() override { ::close(fd_); }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        const char* p = buf.data();
        std::size_t left = buf.size();
        // write may accept only part of the line, so the rest is offered again from where it
        // stopped. A call interrupted by a signal is simply repeated.
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a write failure loses the record, never the program
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    // Nothing to do: sink_it_ writes straight to the descriptor and keeps no buffer between
    // records.
    void flush_() override {}

  private:
    int fd_;
};

std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink) {
    sink->set_formatter(std::make_unique<PayloadLineFormatter>());
    auto logger = std::make_shared<spdlog::logger>("vexalo", std::move(sink));
    // Lets everything through, since emit has already applied the filter and spdlog's own level
    // must not drop records.
    logger->set_level(spdlog::level::trace);
    return logger;
}

// One background writer: a bounded queue of formatted lines and the thread that writes them.
class FileWriter {
  public:
    // The logger must be in place before the thread starts, because run uses it without checking.
    // The lambda holds its own reference to the shared state, which keeps that state alive if stop
    // detaches the thread and this object is destroyed.
    explicit FileWriter(int fd) : shared_(std::make_shared<Shared>()) {
        shared_->logger = make_logger(std::make_shared<AppendFileSink>(fd));
        thread_ = std::thread([s = shared_] { run(*s); });
    }
    ~FileWriter() { stop(); }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void post(std::string line) {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping || shared_->queue.size() >= kQueueLimit) return;
        shared_->queue.push_back(std::move(line));
        // Counts accepted lines only. If dropped lines were counted, written could never catch up
        // and wait_written would run into its deadline.
        ++shared_->posted;
        shared_->cv.notify_all();
    }

    // Waits until what was posted before the call is written, or the deadline passes.
    void wait_written(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(shared_->mutex);
        // A snapshot, so lines posted during the wait do not prolong it: with 5 posted and 3
        // written it waits for 5, even if a sixth arrives. A writer that has ended also releases
        // the wait.
        std::uint64_t target = shared_->posted;
        shared_->cv.wait_until(lock, deadline, [&] { return shared_->written >= target || shared_->done; });
    }

    // Asks the thread to write what is queued and end; waits about a second, then lets it go.
    void stop() {
        // After the first stop the thread is no longer joinable, so the destructor's call does
        // nothing. thread_ itself is not covered by the mutex, so two calls on one writer must not
        // overlap.
        if (!thread_.joinable()) return;
        std::unique_lock lock(shared_->mutex);
        shared_->stopping = true;
        shared_->cv.notify_all();
        bool ended = shared_->cv.wait_for(lock, kStopWait, [&] { return shared_->done; });
        lock.unlock();
        if (ended) {
            thread_.join();
        } else {
            thread_.detach();  // it owns its state and ends by itself
        }
    }

  private:
    struct Shared {
        // Guards queue, stopping, done, posted and written; cv waits on it.
        std::mutex mutex;
        // Serves both directions, the thread waiting for lines and callers waiting for written or
        // done; hence notify_all, as notify_one could wake the wrong side.
        std::condition_variable cv;
        std::deque<std::string> queue;
        bool stopping = false;
        bool done = false;
        std::uint64_t posted = 0;
        std::uint64_t written = 0;
        std::shared_ptr<spdlog::logger> logger;
    };

    static void run(Shared& s) {
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.cv.wait(lock, [&] { return !s.queue.empty() || s.stopping; });
            // Reached with an empty queue only when stopping is set, so lines still queued at stop
            // are written first.
            if (s.queue.empty()) break;
            std::deque<std::string> batch;
            // Takes the whole queue at once and writes it without the lock, so post is not held up
            // by the disk. The batch no longer counts towards kQueueLimit.
            batch.swap(s.queue);
            lock.unlock();
            for (const std::string& line : batch) {
                s.logger->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
            }
            lock.lock();
            // Raised only after the batch has gone through the logger, so wait_written cannot
            // return while its lines are still in a local batch.
            s.written += batch.size();
            s.cv.notify_all();
        }
        // Must come before done is set: the logger holds the last reference to the sink, so
        // whoever sees done knows the descriptor is closed.
        s.logger.reset();  // closes the file
        s.done = true;
        s.cv.notify_all();
    }

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// Where records go once logging has started. Immutable after installation; a writer that was
// released simply stops taking lines.
struct Outputs {
    Filter filter;
    std::shared_ptr<FileWriter> file;
    std::shared_ptr<FileWriter> error_file;
    std::shared_ptr<spdlog::logger> console;
};

struct Registered {
    std::shared_ptr<const Outputs> outputs;  // none: logging not started, records are discarded
    // The same writers as in outputs, listed for flushing and stopping; empty after
    // release_runtime_log_guards.
    std::vector<std::shared_ptr<FileWriter>> guards;
};

using Registry = util::Guarded<Registered>;

Registry& registry() {
    // Never destroyed: writer threads may still run while the process exits.
    static Registry* r = new Registry;
    return *r;
}

// Copies the pointer under the lock; the copy keeps the outputs alive while the caller filters and
// formats without it.
std::shared_ptr<const Outputs> current_outputs() {
    return registry().lock()->outputs;
}

// The filter runs before any formatting, so a rejected record costs little. One time is taken for
// all destinations, so the same record carries the same time stamp in both files.
template <class Fields>
void emit(Level level, std::string_view target, std::string_view message, const Fields& fields) {
    std::shared_ptr<const Outputs> out = current_outputs();
    if (!out || !out->filter.enabled(level, target)) return;
    auto now = std::chrono::system_clock::now();
    if (out->file || (out->error_file && level == Level::Error)) {
        std::string line = file_line(now, level, target, message, fields);
        if (out->file && level == Level::Error && out->error_file) {
            // Posts a copy first, as the second post moves the line away.
            out->file->post(line);
            out->error_file->post(std::move(line));
        } else if (out->file) {
            out->file->post(std::move(line));
        } else {
            out->error_file->post(std::move(line));
        }
    }
    // The console exists only when the main log file could not be opened; ERROR records may then
    // still reach the error file as well.
    if (out->console) {
        std::string line = console_line(now, level, target, message, fields);
        out->console->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
    }
}

// Seconds and milliseconds come from one clock reading: 1700000000123 ms gives the local time of
// second 1700000000 and the tail ".123". The four hex digits are two random bytes, which tell
// apart runs started in the same millisecond.
std::string make_instance_id() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::string id = util::time_format::local_strftime(ms / 1000, "%Y%m%d-%H%M%S");
    char tail[16];
    unsigned char random[2];
    // If OpenSSL cannot supply random bytes, the standard random device is used, so an id is still
    // made.
    if (RAND_bytes(random, sizeof random) != 1) {
        std::random_device rd;
        random[0] = static_cast<unsigned char>(rd());
        random[1] = static_cast<unsigned char>(rd());
    }
    std::snprintf(tail, sizeof tail, ".%03d-%02x%02x", static_cast<int>(ms % 1000), random[0], random[1]);
    return id + tail;
}

// Opens for appending, creating the file when missing; the error is the system's text.
int open_append(const fs::path& path, std::string& error) {
    // Never through a link (the data folder's open rule).
    auto opened = util::open_data_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (!opened) {
        error = opened.error();
        return -1;
    }
    // The descriptor now belongs to the caller, which passes it on to a FileWriter.
    return opened->release();
}

}  // namespace

// Applies the same test as emit, so a caller can skip preparing fields for a record that would be
// dropped.
bool enabled(Level level, std::string_view target) {
    std::shared_ptr<const Outputs> out = current_outputs();
    return out && out->filter.enabled(level, target);
}

void record(Level level, std::string_view target, std::string_view message,
            std::initializer_list<Field> fields) {
    emit(level, target, message, fields);
}

void record(Level level, std::string_view target, std::string_view message,
            const std::vector<Field>& fields) {
    emit(level, target, message, fields);
}

// A function-local static is initialised once even when several threads come first together. Both
// log file names and the start record depend on getting the same id.
const std::string& instance_id() {
    static const std::string id = make_instance_id();
    return id;
}

fs::path logs_dir() {
    return home::get_vexalo_dir() / "logs";
}
fs::path error_logs_dir() {
    return logs_dir() / "errors";
}
fs::path current_log_file() {
    return logs_dir() / (instance_id() + ".log");
}
fs::path current_error_log_file() {
    return error_logs_dir() / (instance_id() + ".error.log");
}

// Failures do not stop it: each is collected as text, because no record can be emitted before the
// outputs are installed, and is reported at the end. The two files are opened independently, so
// one may work without the other.
void init_logging() {
    Registry& registered = registry();
    {
        // Checked before anything is created, so a second call leaves folders and files alone.
        // _Exit skips destructors and exit handlers, hence the explicit flush.
        auto reg = registered.lock();
        if (reg->outputs) {
            std::fputs("failed to set global default subscriber\n", stderr);
            std::fflush(stderr);
            std::_Exit(101);
        }
    }

    auto outputs = std::make_shared<Outputs>();
    outputs->filter = filter_from_env_value(std::getenv("VEXALO_LOG"));
    std::vector<std::string> problems;

    std::error_code ec;
    util::create_private_directories(logs_dir(), ec);
    if (ec) problems.push_back("创建日志目录失败: " + ec.message());
    ec.clear();
    util::create_private_directories(error_logs_dir(), ec);
    if (ec) problems.push_back("创建错误日志目录失败: " + ec.message());

    const fs::path log_file = current_log_file();
    const fs::path error_log_file = current_error_log_file();
    std::string open_error;
    if (int fd = open_append(log_file, open_error); fd >= 0) {
        outputs->file = std::make_shared<FileWriter>(fd);
    } else {
        problems.push_back("无法打开日志文件 " + log_file.string() + ": " + open_error);
    }
    if (int fd = open_append(error_log_file, open_error); fd >= 0) {
        outputs->error_file = std::make_shared<FileWriter>(fd);
    } else {
        problems.push_back("无法打开错误日志文件 " + error_log_file.string() + ": " + open_error);
    }
    if (!outputs->file) {
        // Plain text, never colour: spdlog's plain stderr sink writes the line as it is.
        outputs->console = make_logger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }

    {
        // The lock was not held while the files were opened, so another thread may have installed
        // its outputs meanwhile; the check is repeated under the lock that also covers the
        // installation.
        auto reg = registered.lock();
        if (reg->outputs) {
            std::fputs("failed to set global default subscriber\n", stderr);
            std::fflush(stderr);
            std::_Exit(101);
        }
        // Writers and outputs are set under one lock, so a thread that can emit records also finds
        // the writers to flush.
        if (outputs->file) reg->guards.push_back(outputs->file);
        if (outputs->error_file) reg->guards.push_back(outputs->error_file);
        reg->outputs = outputs;
    }

    // Comes after the lock is given up, because emit takes the registry lock itself.
    info(kLoggingTarget, "日志系统已初始化",
         {{"instance_id", instance_id()}, {"log_file", log_file}, {"error_log_file", error_log_file}});
    for (const std::string& problem : problems) {
        // Passes the filter like any other record, so VEXALO_LOG=error hides it.
        warn(kLoggingTarget, "日志系统已降级运行", {{"detail", problem}});
    }
}

// The paths are computed, not taken from the open writers, so they are filled in even when a file
// could not be opened.
LoggingInfo get_logging_info() {
    LoggingInfo facts;
    facts.current_error_log_file = util::utf8_lossy(current_error_log_file().string());
    facts.current_log_file = util::utf8_lossy(current_log_file().string());
    facts.error_log_dir = util::utf8_lossy(error_logs_dir().string());
    facts.instance_id = instance_id();
    facts.log_dir = util::utf8_lossy(logs_dir().string());
    return facts;
}

void release_runtime_log_guards() {
    std::vector<std::shared_ptr<FileWriter>> guards;
    // The list is taken out under the lock and the writers are stopped without it, so other
    // threads can go on emitting during the wait. The swap also gives each writer to one caller
    // only, as stop requires. The outputs stay installed, so records do not move to the console
    // afterwards.
    guards.swap(registry().lock()->guards);
    for (const auto& guard : guards) guard->stop();
}

void flush_logs(std::chrono::milliseconds bound) {
    std::vector<std::shared_ptr<FileWriter>> guards;
    guards = registry().lock()->guards;
    // One deadline for all writers, so the total wait stays within bound however many there are.
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (const auto& guard : guards) guard->wait_written(deadline);
}

}  // namespace logging
