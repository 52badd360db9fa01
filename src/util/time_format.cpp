#include "util/time_format.hpp"

#include <cstdio>
#include <ctime>

namespace util::time_format {

std::string rfc3339_utc_micros(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
    std::int64_t secs = micros / 1000000;
    std::int64_t frac = micros % 1000000;
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
    return buf;
}

std::string rfc3339_local(std::int64_t seconds, std::uint32_t nanos) {
    std::time_t tt = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char base[48];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = base;
    char frac[16];
    if (nanos != 0) {
        if (nanos % 1000000 == 0) {
            std::snprintf(frac, sizeof frac, ".%03u", nanos / 1000000);
        } else if (nanos % 1000 == 0) {
            std::snprintf(frac, sizeof frac, ".%06u", nanos / 1000);
        } else {
            std::snprintf(frac, sizeof frac, ".%09u", nanos);
        }
        out += frac;
    }
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, static_cast<int>(off / 3600 % 100),
                  static_cast<int>(off % 3600 / 60));
    return out + zone;
}

std::string local_strftime(std::int64_t seconds, const char* format) {
    std::time_t tt = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

}  // namespace util::time_format
