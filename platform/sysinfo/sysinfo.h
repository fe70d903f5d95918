// The system-information reader: what the launcher reports about the machine (CPU, memory,
// the disk at "/", the graphics devices, the operating system's version).
//
// The launcher was written for macOS, where two system tools answer part of this:
// "sw_vers -productVersion" and "system_profiler SPDisplaysDataType". ProductVersion and
// DisplaysReport give those tools' answers as text, in their output format: on macOS by
// running them, on Linux by composing the same text from /etc/os-release and sysfs, so
// the parsers above this layer do not know which system they run on.
//
// Thread safety: every function may be called from any thread; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace corvex::sysinfo {

struct CpuInfo {
  std::string vendor_id;   // "GenuineIntel", "AuthenticAMD"
  std::string model_name;  // "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz"
};

struct DiskUsage {
  uint64_t total = 0;  // bytes
  uint64_t free = 0;   // bytes free to unprivileged users
  uint64_t used = 0;   // bytes
};

struct VirtualMemory {
  uint64_t total = 0;      // bytes of physical memory
  uint64_t available = 0;  // bytes available to new programs
};

// Errors of this layer (the message names the reading and the system's reason).
extern const Error kErrRead;  // "sysinfo: read failed"

// One entry per logical CPU, in the system's order. An empty list is not an error.
tl::expected<std::vector<CpuInfo>, Error> Cpus();
// The file system mounted at (or holding) `path`.
tl::expected<DiskUsage, Error> Usage(const std::filesystem::path& path);
tl::expected<VirtualMemory, Error> Memory();

// What "sw_vers -productVersion" prints: the version and a line feed.
tl::expected<std::string, Error> ProductVersion();
// What "system_profiler SPDisplaysDataType" prints: an indented listing with one block
// per graphics device holding "Chipset Model: ", "Vendor: " and, where known,
// "VRAM (Dynamic, Max): " and "Total Number of Cores: " lines.
tl::expected<std::string, Error> DisplaysReport();

// The parsers of the Linux sources, for tests on fixture text.
std::vector<CpuInfo> ParseCpuInfo(std::string_view proc_cpuinfo);
tl::expected<VirtualMemory, Error> ParseMemInfo(std::string_view proc_meminfo);
// VERSION_ID of an os-release text, unquoted; empty when absent.
std::string ParseOsReleaseVersion(std::string_view os_release);

// One graphics device as sysfs describes it, and the listing made from such devices.
struct GraphicsDevice {
  uint16_t vendor = 0;      // PCI vendor ID
  uint16_t device = 0;      // PCI device ID
  std::string model;        // a name for the device (from the PCI ID list when present)
  uint64_t vram_bytes = 0;  // 0: unknown
};
std::string FormatDisplays(const std::vector<GraphicsDevice>& devices);

}  // namespace corvex::sysinfo
