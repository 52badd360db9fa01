/*
 * Collects a one-time picture of the machine: system names, processor, memory, swap and mounted
 * disks. system_snapshot does the work in one pass, using small parsers for the os-release files,
 * /proc/meminfo and the escaped paths of /proc/mounts. Nothing is cached, so each call reads the
 * sources again. A source that cannot be read does not stop the rest.
 */
#include "platform/system_info.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace platform {

namespace {

std::string unquote(std::string v) {
    // Only a matching pair is removed: "12" in quotes becomes 12, while a lone quote character is
    // kept by the size test.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
    return v;
}

std::optional<std::string> os_release_value(const std::string& key) {
    // The first file that has the key wins. A file that cannot be opened yields no lines, so the
    // loop simply goes on to the next.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with(key + "=")) return unquote(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

// kB figures of /proc/meminfo, in bytes.
std::map<std::string, std::uint64_t> meminfo() {
    std::map<std::string, std::uint64_t> out;
    std::ifstream in("/proc/meminfo");
    std::string name;
    std::uint64_t value = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        // "MemTotal: 16 kB" is stored as MemTotal with 16 × 1024 = 16384. Lines without a number
        // after the name are skipped.
        if (ls >> name >> value) {
            if (!name.empty() && name.back() == ':') name.pop_back();
            out[name] = value * 1024;
        }
    }
    return out;
}

// Octal escapes of /proc/mounts ("\040" for a blank).
std::string unescape_mount(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound makes sure three characters follow the backslash before they are read.
        // Anything else is copied unchanged.
        bool octal = s[i] == '\\' && i + 3 < s.size();
        for (std::size_t k = 1; octal && k <= 3; ++k) octal = s[i + k] >= '0' && s[i + k] <= '7';
        if (octal) {
            // "\040" gives 0 × 64 + 4 × 8 + 0 = 32, a blank. Output is not scanned again, so a
            // decoded backslash cannot start a new escape.
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Chosen when the program is compiled, so it names the target of the build and not what the
// running kernel reports.
const char* build_architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "arm";
#elif defined(__i386__)
    return "x86";
#elif defined(__riscv)
    return "riscv64";
#else
    return "unknown";
#endif
}

SystemSnapshot system_snapshot() {
    SystemSnapshot s;
    struct utsname u;
    if (::uname(&u) == 0) {
        s.os_name = u.sysname;
        s.kernel_release = u.release;
    }
    s.os_version = os_release_value("VERSION_ID");
    // The zeroed array and the size less one keep the name terminated even if it is cut short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') s.host_name = host;
    {
        std::ifstream in("/proc/cpuinfo");
        std::string line;
        while (std::getline(in, line)) {
            // Processors repeat this line, so the first one is enough.
            if (line.starts_with("model name")) {
                auto colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string v = line.substr(colon + 1);
                    v.erase(0, v.find_first_not_of(" \t"));
                    s.cpu_brand = v;
                }
                break;
            }
        }
    }
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which becomes 0 here.
    s.cpu_count = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    auto mem = meminfo();
    // A missing name reads as 0 through the map's operator[].
    s.memory_total = mem["MemTotal"];
    std::uint64_t available = mem.count("MemAvailable") ? mem["MemAvailable"] : mem["MemFree"];
    // With 16 GB in total and 10 GB available, 6 GB are used. The comparison keeps the unsigned
    // subtraction from wrapping round.
    s.memory_used = s.memory_total > available ? s.memory_total - available : 0;
    s.swap_total = mem["SwapTotal"];
    s.swap_free = mem["SwapFree"];
    // Mounted block devices, each mount point once, in the order of the mount table.
    std::ifstream mounts("/proc/mounts");
    std::string device, mount_point, type;
    std::string line;
    std::set<std::string> seen;
    while (std::getline(mounts, line)) {
        std::istringstream ls(line);
        if (!(ls >> device >> mount_point >> type)) continue;
        if (!device.starts_with("/dev/") || device.starts_with("/dev/loop")) continue;
        mount_point = unescape_mount(mount_point);
        // Compared after unescaping. The first entry for a mount point wins, and the point counts
        // as seen even if statvfs then fails.
        if (!seen.insert(mount_point).second) continue;
        struct statvfs vfs;
        if (::statvfs(mount_point.c_str(), &vfs) != 0) continue;
        DiskInfo d;
        d.mount_point = mount_point;
        // Block counts are in units of f_frsize, so 1000 blocks of 4096 bytes make 4096000. The
        // cast keeps the product in 64 bits.
        d.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        // f_bavail counts the blocks open to ordinary users, which can be fewer than all free
        // ones.
        d.available_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        s.disks.push_back(std::move(d));
    }
    return s;
}

}  // namespace platform
