/*
 * Turns the text under /proc into readings of a process, folds them into a window, and words the
 * figures that rose too far. A background task takes the readings and is the one writer of the
 * window; a mutex guards it, so a caller copies the window between two updates. A reading counts
 * only when both the stat fields and the descriptor directory could be read.
 */
#include "platform/testkit/resource_probe.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace corvex::testkit {

namespace {

// The fields of /proc/<pid>/stat after the command name, which may itself hold spaces and
// parentheses and so ends at the last ')'. Field 3 of the file (the state) is element 0.
std::optional<std::vector<std::string>> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  // Field N of the file sits at element N - 3, so the last one used, field 24, is element 21 and
  // needs 22 elements.
  if (fields.size() < 22) return std::nullopt;
  return fields;
}

std::optional<size_t> CountDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return std::nullopt;
  size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(dir);
  return n;
}

void AddOver(std::string* out, std::string_view what, uint64_t before, uint64_t peak,
             uint64_t bound, std::string_view unit = "") {
  // Unsigned subtraction would wrap if the peak were below the start, hence the zero. A rise equal
  // to the bound passes: under a bound of 16, going from 8 to 24 adds nothing, while 8 to 25 is
  // reported as 17.
  uint64_t rise = peak > before ? peak - before : 0;
  if (rise <= bound) return;
  if (!out->empty()) *out += "; ";
  fmt::format_to(std::back_inserter(*out),
                 "{} rose by {}{} ({}{} before, {}{} at the peak), bound {}{}", what, rise, unit,
                 before, unit, peak, unit, bound, unit);
}

}  // namespace

std::optional<ResourceUsage> ReadResourceUsage(pid_t pid) {
  auto fields = StatFields(pid);
  if (!fields) return std::nullopt;
  auto fds = CountDescriptors(pid);
  if (!fds) return std::nullopt;
  // Fields 14 and 15 (utime, stime) in clock ticks, 20 (num_threads), 24 (rss) in pages.
  static const long kTicks = ::sysconf(_SC_CLK_TCK);
  static const long kPage = ::sysconf(_SC_PAGESIZE);
  const auto& f = *fields;
  ResourceUsage u;
  uint64_t ticks = std::stoull(f[11]) + std::stoull(f[12]);
  // Multiplying before dividing keeps fractions of a second: at 100 ticks per second, 250 ticks
  // become 2.5 s.
  u.cpu = std::chrono::nanoseconds(ticks * 1'000'000'000ull / static_cast<uint64_t>(kTicks));
  u.threads = std::stoul(f[17]);
  u.resident_bytes = std::stoull(f[21]) * static_cast<uint64_t>(kPage);
  u.descriptors = *fds;
  return u;
}

std::string OverBounds(const ResourceWindow& w, const ResourceBounds& b) {
  if (w.samples == 0) return "no sample of the process could be read";
  std::string out;
  if (b.threads) AddOver(&out, "threads", w.before.threads, w.peak.threads, *b.threads);
  if (b.resident_bytes) {
    // Rounds down before the comparison, so a bound of 5000 bytes acts as 4 KiB.
    auto kib = [](uint64_t v) { return v / 1024; };
    AddOver(&out, "resident memory", kib(w.before.resident_bytes), kib(w.peak.resident_bytes),
            kib(*b.resident_bytes), " KiB");
  }
  if (b.descriptors) {
    AddOver(&out, "descriptors", w.before.descriptors, w.peak.descriptors, *b.descriptors);
  }
  if (b.cpu) {
    auto ms = [](std::chrono::nanoseconds v) {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(v).count());
    };
    AddOver(&out, "CPU time", ms(w.before.cpu), ms(w.after.cpu), ms(*b.cpu), " ms");
  }
  return out;
}

ResourceProbe::ResourceProbe(pid_t pid, std::chrono::milliseconds period) : pid_(pid) {
  std::tie(ctx_, cancel_) = sync::WithCancel(sync::Context::Background());
  // Counted before the task starts, so the wait below cannot pass before the first sample is
  // tried. An unreadable process still reaches Done and leaves samples at 0.
  first_.Add(1);
  auto started = sampler_.Go([this, period] {
    Sample();
    first_.Done();
    while (!ctx_.WaitFor(period)) Sample();
    Sample();
  });
  // Without a sampler the window stays empty, which every bound reports.
  if (!started) first_.Done();
  first_.Wait();
}

ResourceProbe::~ResourceProbe() { Stop(); }

void ResourceProbe::Sample() {
  auto u = ReadResourceUsage(pid_);
  if (!u) return;
  std::lock_guard lock(mu_);
  ResourceWindow& w = window_;
  if (w.samples++ == 0) {
    w.before = w.peak = *u;
  }
  w.peak.threads = std::max(w.peak.threads, u->threads);
  w.peak.resident_bytes = std::max(w.peak.resident_bytes, u->resident_bytes);
  w.peak.descriptors = std::max(w.peak.descriptors, u->descriptors);
  w.peak.cpu = std::max(w.peak.cpu, u->cpu);
  w.after = *u;
}

ResourceWindow ResourceProbe::Window() const {
  std::lock_guard lock(mu_);
  return window_;
}

// Waiting for the sampler before copying the window is what puts the last sample in it. The
// destructor comes here too, so these steps run again after an explicit Stop.
ResourceWindow ResourceProbe::Stop() {
  cancel_();
  sampler_.Wait();
  return Window();
}

}  // namespace corvex::testkit
