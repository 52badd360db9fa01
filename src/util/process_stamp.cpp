#include "util/process_stamp.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace util {

namespace {

// Field 22 of /proc/<pid>/stat, read after the command name's closing parenthesis (the name may
// hold spaces and parentheses itself).
std::optional<std::uint64_t> start_time_of(std::int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // After the name: state is field 3, so the start time is the 20th token here.
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field)) return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
    return value;
}

}  // namespace

ProcessStamp own_process_stamp() {
    static const ProcessStamp stamp = [] {
        ProcessStamp s;
        s.pid = static_cast<std::int64_t>(::getpid());
        s.started = start_time_of(s.pid).value_or(0);
        return s;
    }();
    // A forked child is another process: its stamp is read again.
    if (stamp.pid != static_cast<std::int64_t>(::getpid())) {
        ProcessStamp s;
        s.pid = static_cast<std::int64_t>(::getpid());
        s.started = start_time_of(s.pid).value_or(0);
        return s;
    }
    return stamp;
}

std::string process_stamp_text(const ProcessStamp& stamp) {
    return std::to_string(stamp.pid) + "-" + std::to_string(stamp.started);
}

std::optional<ProcessStamp> parse_process_stamp(std::string_view text) {
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    ProcessStamp s;
    auto a = std::from_chars(text.data(), text.data() + dash, s.pid);
    auto b = std::from_chars(text.data() + dash + 1, text.data() + text.size(), s.started);
    if (a.ec != std::errc() || a.ptr != text.data() + dash || b.ec != std::errc() ||
        b.ptr != text.data() + text.size() || s.pid <= 0)
        return std::nullopt;
    return s;
}

bool process_is_alive(const ProcessStamp& stamp) {
    if (stamp.pid <= 0) return false;
    if (::kill(static_cast<pid_t>(stamp.pid), 0) != 0 && errno == ESRCH) return false;
    auto started = start_time_of(stamp.pid);
    // Unreadable (another user's process under a hardened /proc): taken as alive, never cleared.
    if (!started) return true;
    return *started == stamp.started;
}

}  // namespace util
