// The macOS answers: sysctl for the CPU and memory, the system's own tools for the
// version and the graphics listing.
#ifdef __APPLE__

#include <mach/mach.h>
#include <sys/sysctl.h>

#include "platform/proc/process.h"
#include "platform/sync/context.h"
#include "platform/sysinfo/sysinfo.h"

namespace corvex::sysinfo {

namespace {

// Asks twice: with no buffer sysctlbyname only reports the size, then the second call fills a
// string of that size. The size counts the terminating NUL, which is stripped at the end so that
// comparisons and output see the text alone.
tl::expected<std::string, Error> SysctlText(const char* name) {
  size_t size = 0;
  if (sysctlbyname(name, nullptr, &size, nullptr, 0) != 0)
    return tl::unexpected(Error::OfKind(kErrRead, std::string("sysinfo: sysctl ") + name));
  std::string value(size, '\0');
  if (sysctlbyname(name, value.data(), &size, nullptr, 0) != 0)
    return tl::unexpected(Error::OfKind(kErrRead, std::string("sysinfo: sysctl ") + name));
  while (!value.empty() && value.back() == '\0') value.pop_back();
  return value;
}

tl::expected<std::string, Error> ToolOutput(std::vector<std::string> argv) {
  // Copied before argv is moved into the call, because the error message below still needs it.
  std::string name = argv[0];
  auto out =
      proc::Run({.argv = std::move(argv), .out = proc::Stdio::kPipe}, sync::Context::Background());
  // A failure to run the tool is passed on as proc::Run reported it; a tool that ran and ended
  // badly becomes a kErrRead with its status.
  if (!out) return tl::unexpected(out.error());
  if (!out->status.ok())
    return tl::unexpected(
        Error::OfKind(kErrRead, "sysinfo: " + name + ": " + out->status.Describe()));
  return out->out;
}

}  // namespace

tl::expected<std::vector<CpuInfo>, Error> Cpus() {
  auto vendor = SysctlText("machdep.cpu.vendor");
  auto model = SysctlText("machdep.cpu.brand_string");
  if (!vendor) return tl::unexpected(vendor.error());
  if (!model) return tl::unexpected(model.error());
  int count = 0;
  size_t size = sizeof count;
  // The count is not worth failing for: without a usable one, a single entry still carries the
  // vendor and model.
  if (sysctlbyname("hw.logicalcpu", &count, &size, nullptr, 0) != 0 || count < 1) count = 1;
  // The strings describe the whole machine, so each logical CPU gets the same pair.
  return std::vector<CpuInfo>(static_cast<size_t>(count), CpuInfo{*vendor, *model});
}

tl::expected<VirtualMemory, Error> Memory() {
  uint64_t total = 0;
  size_t size = sizeof total;
  if (sysctlbyname("hw.memsize", &total, &size, nullptr, 0) != 0)
    return tl::unexpected(Error::OfKind(kErrRead, "sysinfo: memory: sysctl hw.memsize"));
  // Available memory starts at 0 and stays there if the statistics call fails; the total is still
  // returned as a success.
  VirtualMemory m{total, 0};
  vm_statistics64_data_t vm{};
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  if (host_statistics64(mach_host_self(), HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm),
                        &count) == KERN_SUCCESS) {
    // Inactive pages count as available because the system can reclaim them. The cast makes the
    // sum and the product 64 bits wide.
    m.available = (static_cast<uint64_t>(vm.free_count) + vm.inactive_count) * vm_page_size;
  }
  return m;
}

tl::expected<std::string, Error> ProductVersion() {
  return ToolOutput({"sw_vers", "-productVersion"});
}

tl::expected<std::string, Error> DisplaysReport() {
  return ToolOutput({"system_profiler", "SPDisplaysDataType"});
}

}  // namespace corvex::sysinfo

#endif
