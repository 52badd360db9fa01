#pragma once
// Structured logging of the program. Every module emits records with a level, a target (its module
// path, e.g. "vexalo_work_lib::session"), a message and named fields; `init_logging` decides where
// they go: JSON lines in this run's `<instance id>.log`, ERROR records also in
// `errors/<instance id>.error.log`, both written by background threads. Only when the log file
// cannot be opened do records go to standard error, as plain text. Before `init_logging` records
// are discarded.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace logging {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One named field of a record. Texts, paths, integers, floating-point numbers and booleans are
// written as such; anything else is to be formatted into a text by the caller.
struct Field {
    using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

    Field(std::string field_name, std::string_view text)
        : name(std::move(field_name)), value(std::string(text)) {}
    Field(std::string field_name, const char* text) : name(std::move(field_name)), value(std::string(text)) {}
    Field(std::string field_name, const std::string& text) : name(std::move(field_name)), value(text) {}
    Field(std::string field_name, const std::filesystem::path& path)
        : name(std::move(field_name)), value(path.string()) {}
    Field(std::string field_name, bool flag) : name(std::move(field_name)), value(flag) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Field(std::string field_name, T number)
        : name(std::move(field_name)) {
        if constexpr (std::is_signed_v<T>) {
            value = static_cast<std::int64_t>(number);
        } else {
            value = static_cast<std::uint64_t>(number);
        }
    }
    template <class T>
    requires std::is_floating_point_v<T> Field(std::string field_name, T number)
        : name(std::move(field_name)), value(static_cast<double>(number)) {}

    std::string name;
    Value value;
};

// Whether a record of this level and target passes the filter (false before logging starts).
bool enabled(Level level, std::string_view target);

// Emits one record; formatting happens here, on the caller's thread, and never waits for the disk.
void record(Level level, std::string_view target, std::string_view message,
            std::initializer_list<Field> fields = {});
void record(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    record(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    record(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    record(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    record(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    record(Level::Trace, target, message, fields);
}

// Starts logging: filter from VEXALO_LOG, folders, files, background writers, then the start
// record and one WARN "日志系统已降级运行" per problem met. Never stops start-up. Called once per
// process; a second call ends the process ("failed to set global default subscriber").
void init_logging();

// This run's instance id, e.g. "20250314-091502.123-3f9a": local time of first use and four hex
// digits of a random UUID. Computed once.
const std::string& instance_id();

// <working-data folder>/logs and <working-data folder>/logs/errors.
std::filesystem::path logs_dir();
std::filesystem::path error_logs_dir();
std::filesystem::path current_log_file();
std::filesystem::path current_error_log_file();

inline constexpr int kRetentionDays = 14;

// One file of the listing. `modified_at` is local RFC 3339 with its offset; absent when unreadable.
struct LogFileItem {
    std::string kind;  // "all" (logs folder) or "error" (error-logs folder)
    std::optional<std::string> modified_at;
    std::string name;
    std::string path;  // invalid UTF-8 replaced
    std::uint64_t size_bytes = 0;
};

// Every "*.log" regular file of both folders, newest first; never fails.
std::vector<LogFileItem> list_log_files();

// Deletes log files of both folders last modified more than 14 days ago; never fails.
void cleanup_old_logs();

struct LoggingInfo {
    std::string current_error_log_file;
    std::string current_log_file;
    std::string error_log_dir;
    std::string instance_id;
    std::string log_dir;
    int retention_days = kRetentionDays;
};
LoggingInfo get_logging_info();

// Stops the file writers after they have written what is queued (waiting about a second at most);
// later records reach no file. Used before the whole working-data folder is deleted.
void release_runtime_log_guards();

// Waits, at most `bound`, until every record emitted so far has been written by the file writers.
// For short-lived processes (the command-line driver) that exit right after their work.
void flush_logs(std::chrono::milliseconds bound = std::chrono::milliseconds(1000));

}  // namespace logging
