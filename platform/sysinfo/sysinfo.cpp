// The parsers, the disk reading (statvfs on both systems) and the Linux answers:
// /proc/cpuinfo, /proc/meminfo, /etc/os-release and the DRM devices in /sys/class/drm.
#include "platform/sysinfo/sysinfo.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace corvex::sysinfo {

// The kind that failed readings on both systems are built on through Error::OfKind, so a caller
// can test an error with Is(kErrRead) whatever its message says.
const Error kErrRead("sysinfo: read failed");

namespace {

// Reads up to the end of the stream instead of asking for the size first, because files under
// /proc report a size of 0. nullopt means the file could not be opened; an empty file gives an
// empty string.
std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The result is a view into the caller's buffer and lives no longer than it. The casts to unsigned
// char matter: isspace is undefined for the negative values a plain char can hold.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits "key<blanks>: value" lines; false for a line without a colon.
bool SplitField(std::string_view line, std::string_view& key, std::string_view& value) {
  // Only the first colon splits, so a value may hold more of them. Trimming both halves turns
  // "model name\t: X" into the key "model name" and the value "X".
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = Trim(line.substr(0, colon));
  value = Trim(line.substr(colon + 1));
  return true;
}

template <class F>
void ForEachLine(std::string_view text, F&& f) {
  // A final line without a line feed is still passed to f, since substr(0, npos) takes the rest. A
  // text that ends in a line feed yields no extra empty line: nothing remains after it and the
  // loop ends.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

Error ReadError(const std::string& what, const std::string& reason) {
  return Error::OfKind(kErrRead, "sysinfo: " + what + ": " + reason);
}

std::optional<uint16_t> ReadHexId(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  try {
    // sysfs writes IDs as "0x8086" and a line feed; stoul in base 16 accepts the 0x prefix. It
    // throws when there are no digits or the number is too large, and the catch turns that into
    // nullopt.
    return static_cast<uint16_t>(std::stoul(std::string(Trim(*text)), nullptr, 16));
  } catch (...) {
    return std::nullopt;
  }
}

// The device's name from the PCI ID list, when one is installed.
std::string LookUpPciName(uint16_t vendor, uint16_t device) {
  for (const char* list : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream in(list);
    if (!in) continue;
    char want_vendor[8], want_device[8];
    // The list writes IDs as four lower-case hex digits, so both are padded the same way and
    // compared as text.
    std::snprintf(want_vendor, sizeof want_vendor, "%04x", vendor);
    std::snprintf(want_device, sizeof want_device, "%04x", device);
    std::string line;
    bool in_vendor = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        // Device lines belong to the vendor line above them, so the next unindented line after the
        // wanted vendor ends the search in this list. The break leaves only the inner loop, and
        // the other list is still tried.
        if (in_vendor) break;
        in_vendor = line.compare(0, 4, want_vendor) == 0;
      } else if (in_vendor && line.size() > 7 && line[1] != '\t' &&
                 line.compare(1, 4, want_device) == 0) {
        // A device line is one tab, four digits, blanks and the name: "\t3e9b  UHD Graphics 630"
        // gives "UHD Graphics 630". Lines with a second tab describe subsystems and were passed
        // over by the condition above.
        return std::string(Trim(std::string_view(line).substr(5)));
      }
    }
  }
  return {};
}

std::string VendorName(uint16_t vendor) {
  switch (vendor) {
    case 0x10de:
      return "NVIDIA";
    case 0x1002:
      return "AMD";
    case 0x8086:
      return "Intel";
    case 0x1af4:
      return "Red Hat";
    case 0x1234:
      return "QEMU";
    default:
      return "Unknown";
  }
}

}  // namespace

// Collects one block of lines at a time into `current` and stores it at the blank line that ends
// the block. `any` records that the block held a recognised key, so repeated blank lines or a
// block about something else add no entry.
std::vector<CpuInfo> ParseCpuInfo(std::string_view text) {
  std::vector<CpuInfo> cpus;
  CpuInfo current;
  bool any = false;
  auto flush = [&] {
    if (any) cpus.push_back(current);
    // Cleared even when nothing was stored, so no field of one block carries over into the next.
    current = {};
    any = false;
  };
  ForEachLine(text, [&](std::string_view line) {
    if (Trim(line).empty()) {
      flush();
      return;
    }
    std::string_view key, value;
    if (!SplitField(line, key, value)) return;
    if (key == "processor") {
      any = true;
    } else if (key == "vendor_id") {
      current.vendor_id = value;
      any = true;
    } else if (key == "model name") {
      current.model_name = value;
      any = true;
    }
  });
  // The last block may end without a blank line. If one did follow, `any` is already false and
  // this adds nothing.
  flush();
  return cpus;
}

tl::expected<VirtualMemory, Error> ParseMemInfo(std::string_view text) {
  // Optionals keep a missing line apart from a figure of 0. All three hold bytes, free_kb
  // included.
  std::optional<uint64_t> total, available, free_kb;
  ForEachLine(text, [&](std::string_view line) {
    std::string_view key, value;
    if (!SplitField(line, key, value)) return;
    uint64_t n = 0;
    size_t i = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i)
      n = n * 10 + static_cast<uint64_t>(value[i] - '0');
    // Only the leading digits count: "16777216 kB" gives 16777216, or 17179869184 bytes once
    // scaled. A value that does not start with a digit leaves the line ignored.
    if (i == 0) return;
    // Figures are in kibibytes whatever the unit text says.
    if (key == "MemTotal") total = n * 1024;
    if (key == "MemAvailable") available = n * 1024;
    if (key == "MemFree") free_kb = n * 1024;
  });
  if (!total) return tl::unexpected(ReadError("memory", "no MemTotal line"));
  // Without a MemAvailable line the free memory stands in for it, and 0 when that is absent too.
  // Only a missing total is an error.
  return VirtualMemory{*total, available ? *available : free_kb.value_or(0)};
}

std::string ParseOsReleaseVersion(std::string_view text) {
  std::string version;
  ForEachLine(text, [&](std::string_view line) {
    // The match is exact from the start of the line and covers the 11 characters of the key and
    // its equals sign, so the substr below cannot run past the end.
    if (line.substr(0, 11) != "VERSION_ID=") return;
    std::string_view v = Trim(line.substr(11));
    // Quotes go only as a matching pair; the size check keeps a lone quote from being counted as
    // both ends. If the key occurs twice, the later line wins.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    version = v;
  });
  return version;
}

std::string FormatDisplays(const std::vector<GraphicsDevice>& devices) {
  std::ostringstream out;
  out << "Graphics/Displays:\n\n";
  for (const auto& d : devices) {
    // A device without a name still gets a heading and a Chipset Model line, such as "AMD device".
    std::string model = d.model.empty() ? VendorName(d.vendor) + " device" : d.model;
    char vendor_id[8];
    std::snprintf(vendor_id, sizeof vendor_id, "0x%04x", d.vendor);
    out << "    " << model << ":\n\n";
    out << "      Chipset Model: " << model << "\n";
    out << "      Type: GPU\n";
    out << "      Bus: PCIe\n";
    // Shifting by 20 turns bytes into mebibytes: 8 GiB prints as 8192 MB. An unknown size of 0
    // leaves the line out.
    if (d.vram_bytes > 0) out << "      VRAM (Dynamic, Max): " << (d.vram_bytes >> 20) << " MB\n";
    out << "      Vendor: " << VendorName(d.vendor) << " (" << vendor_id << ")\n";
    char device_id[8];
    std::snprintf(device_id, sizeof device_id, "0x%04x", d.device);
    out << "      Device ID: " << device_id << "\n\n";
  }
  return out.str();
}

#ifndef __APPLE__

tl::expected<std::vector<CpuInfo>, Error> Cpus() {
  auto text = ReadFile("/proc/cpuinfo");
  if (!text) return tl::unexpected(ReadError("cpu", "cannot read /proc/cpuinfo"));
  return ParseCpuInfo(*text);
}

tl::expected<VirtualMemory, Error> Memory() {
  auto text = ReadFile("/proc/meminfo");
  if (!text) return tl::unexpected(ReadError("memory", "cannot read /proc/meminfo"));
  return ParseMemInfo(*text);
}

tl::expected<std::string, Error> ProductVersion() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = ReadFile(path);
    if (!text) continue;
    std::string version = ParseOsReleaseVersion(*text);
    // A file that can be read but has no version does not end the search; the next path is tried.
    // The line feed matches what the macOS tool prints.
    if (!version.empty()) return version + "\n";
  }
  return tl::unexpected(ReadError("os version", "no VERSION_ID in os-release"));
}

tl::expected<std::string, Error> DisplaysReport() {
  std::vector<GraphicsDevice> devices;
  std::error_code ec;
  std::vector<std::filesystem::path> cards;
  // With the error code passed in, a directory that cannot be opened gives an empty range, so a
  // machine without graphics devices gets the bare heading and no error.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/drm", ec)) {
    std::string name = entry.path().filename().string();
    // card0, card1 ...; their connectors (card0-HDMI-A-1) are not devices.
    if (name.rfind("card", 0) != 0 || name.find('-') != std::string::npos) continue;
    cards.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting keeps the listing stable. The order is that of
  // text: card10 comes before card2.
  std::sort(cards.begin(), cards.end());
  for (const auto& card : cards) {
    auto vendor = ReadHexId(card / "device" / "vendor");
    auto device = ReadHexId(card / "device" / "device");
    // A card that does not show both IDs cannot be described and is left out.
    if (!vendor || !device) continue;
    GraphicsDevice d{*vendor, *device, LookUpPciName(*vendor, *device), 0};
    // Optional: if the file is missing or holds no number, vram_bytes stays 0 and the listing
    // omits its memory line.
    if (auto vram = ReadFile(card / "device" / "mem_info_vram_total")) {
      try {
        d.vram_bytes = std::stoull(std::string(Trim(*vram)));
      } catch (...) {
      }
    }
    devices.push_back(std::move(d));
  }
  return FormatDisplays(devices);
}

#endif

tl::expected<DiskUsage, Error> Usage(const std::filesystem::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0)
    return tl::unexpected(ReadError("disk " + path.string(), std::strerror(errno)));
  DiskUsage u;
  // Block counts are in units of f_frsize. Widening before the multiplication keeps the product
  // from wrapping where the count type is narrower than 64 bits.
  u.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  u.free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  // Used space is taken from f_bfree, which includes blocks reserved for root, while `free` uses
  // f_bavail, which does not. With 100 blocks, 10 free and 5 of them available, used is 90 and
  // free is 5, so the two need not add up to the total.
  u.used = u.total - static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  return u;
}

}  // namespace corvex::sysinfo
