/*
 * Reduces each program's samples to levels and peaks and turns those past a limit into findings.
 * Within picks the samples of a span, MedianLevel and PeakLevel reduce them, Allowance::Above
 * derives the limit from the baseline level, and Over writes a finding per figure beyond it.
 * CheckHostile passes over a program without a baseline, so CheckGrowth has to run on the same
 * series and baseline for that program to be named.
 */
#include "tests/soak/levels.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvex::soak {

namespace {

// `in` must not be empty, which MedianLevel makes sure of. An even count gives the upper of the
// two middle values: 10, 20, 30, 40 gives 30.
template <class F>
uint64_t Median(const std::vector<const Point*>& in, F&& figure) {
  std::vector<uint64_t> v;
  v.reserve(in.size());
  for (const Point* p : in) v.push_back(figure(p->usage));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The pointers lead into `points` and hold only while that vector is unchanged.
std::vector<const Point*> Within(const std::vector<Point>& points, Span span) {
  std::vector<const Point*> out;
  for (const auto& p : points)
    if (span.Holds(p.ms)) out.push_back(&p);
  return out;
}

// The share is taken in two parts so that `level * percent` cannot overflow for a large level; the
// result is rounded down. With level 140, floor 48 and 35 percent it is 35 + 14 = 49, which beats
// the floor, so 189 is allowed.
uint64_t Allowed(uint64_t level, uint64_t floor, uint64_t percent) {
  return level + std::max(floor, level / 100 * percent + level % 100 * percent / 100);
}

// One line per figure of `now` past `limit`.
void Over(std::vector<Finding>* out, const std::string& check, const std::string& program,
          const Level& base, const Level& now, const Level& limit, const std::string& when,
          const std::string& base_name, const std::string& now_name) {
  auto add = [&](const char* figure, uint64_t b, uint64_t n, uint64_t l, bool bytes) {
    // A figure exactly at its limit passes.
    if (n <= l) return;
    auto show = [&](uint64_t v) { return bytes ? Bytes(v) : std::to_string(v); };
    out->push_back({check, program,
                    fmt::format("{}: {} {} {}, {} {}{} (at most {} allowed)", program, figure,
                                show(b), base_name, show(n), now_name, when, show(l))});
  };
  add("threads", base.threads, now.threads, limit.threads, false);
  add("resident memory", base.resident_bytes, now.resident_bytes, limit.resident_bytes, true);
  add("descriptors", base.descriptors, now.descriptors, limit.descriptors, false);
}

}  // namespace

std::optional<Level> MedianLevel(const std::vector<Point>& points, Span span) {
  auto in = Within(points, span);
  if (in.empty()) return std::nullopt;
  return Level{
      .threads = Median(in, [](const auto& u) { return static_cast<uint64_t>(u.threads); }),
      .resident_bytes = Median(in, [](const auto& u) { return u.resident_bytes; }),
      .descriptors = Median(in, [](const auto& u) { return static_cast<uint64_t>(u.descriptors); }),
  };
}

std::optional<Peak> PeakLevel(const std::vector<Point>& points, Span span) {
  std::optional<Peak> peak;
  for (const Point* p : Within(points, span)) {
    // The times start at the first sample, so a figure that stays 0 still has a valid one.
    if (!peak)
      peak = Peak{.level = {}, .threads_ms = p->ms, .resident_ms = p->ms, .descriptors_ms = p->ms};
    auto raise = [&](uint64_t v, uint64_t& top, int64_t& at) {
      // Strictly greater, so of equal peaks the earliest time is kept.
      if (v > top) {
        top = v;
        at = p->ms;
      }
    };
    raise(p->usage.threads, peak->level.threads, peak->threads_ms);
    raise(p->usage.resident_bytes, peak->level.resident_bytes, peak->resident_ms);
    raise(p->usage.descriptors, peak->level.descriptors, peak->descriptors_ms);
  }
  return peak;
}

Level Allowance::Above(const Level& base) const {
  return {.threads = Allowed(base.threads, threads, percent),
          .resident_bytes = Allowed(base.resident_bytes, resident_bytes, percent),
          .descriptors = Allowed(base.descriptors, descriptors, percent)};
}

std::vector<Finding> CheckGrowth(const Series& series, Span baseline, Span end,
                                 const Allowance& allowance) {
  std::vector<Finding> out;
  for (const auto& [program, points] : series) {
    auto base = MedianLevel(points, baseline);
    auto last = MedianLevel(points, end);
    // When both spans are empty, only the missing warm-up samples are reported.
    if (!base || !last) {
      out.push_back({"growth", program,
                     fmt::format("{}: no samples {}", program,
                                 !base ? "after warm-up" : "at the end of the run")});
      continue;
    }
    Over(&out, "growth", program, *base, *last, allowance.Above(*base), "", "after warm-up",
         "at the end");
  }
  return out;
}

std::vector<Finding> CheckHostile(const Series& series, Span baseline,
                                  const std::vector<HostileWindow>& windows,
                                  const Allowance& allowance) {
  std::vector<Finding> out;
  for (const auto& [program, points] : series) {
    auto base = MedianLevel(points, baseline);
    if (!base) continue;  // named by the growth check
    const Level limit = allowance.Above(*base);
    for (const auto& w : windows) {
      // A window from 100 s to 160 s is read up to 170 s, so a rise during the settling counts as
      // well.
      auto peak = PeakLevel(points, {w.span.from, w.span.to + kHostileSettleMs});
      // A program with no samples in the window gives no finding here.
      if (!peak) continue;
      Over(&out, "hostile", program, *base, peak->level, limit, " during " + w.name,
           "after warm-up", "at the peak");
    }
  }
  return out;
}

// The unit is chosen before rounding: 1536 gives "1.5 KiB", and one byte less than 1 GiB gives
// "1024.0 MiB".
std::string Bytes(uint64_t n) {
  if (n >= (1ull << 30)) return fmt::format("{:.2f} GiB", static_cast<double>(n) / (1ull << 30));
  if (n >= (1ull << 20)) return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1ull << 20));
  if (n >= (1ull << 10)) return fmt::format("{:.1f} KiB", static_cast<double>(n) / (1ull << 10));
  return fmt::format("{} B", n);
}

}  // namespace corvex::soak
