#pragma once
// A snapshot of the machine: operating system, processors, memory, swap and mounted disks. On
// Linux it is read from uname, /etc/os-release, /proc and statvfs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct DiskInfo {
    std::string mount_point;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

struct SystemSnapshot {
    std::optional<std::string> os_name;
    std::optional<std::string> os_version;
    std::optional<std::string> kernel_release;
    std::optional<std::string> host_name;
    std::optional<std::string> cpu_brand;  // of the first processor
    std::uint64_t cpu_count = 0;           // logical processors
    std::uint64_t memory_total = 0;
    std::uint64_t memory_used = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;
    std::vector<DiskInfo> disks;
};

SystemSnapshot system_snapshot();
// The processor architecture the program is built for ("x86_64", "aarch64").
const char* build_architecture();

}  // namespace platform
