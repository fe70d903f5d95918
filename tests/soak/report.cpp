/*
 * Writes a finished run to a folder in two forms: CSV rows for the plots and a Markdown summary
 * for a reader. Both writers work from the RunRecord alone and leave it unchanged. They turn its
 * epoch milliseconds into offsets from run.start_ms, so that a fault or a peak can be found again
 * across the files. Free text such as targets and notes goes through Csv or Cell, so that it
 * cannot break a row. The plots are drawn from the CSV files and linked from the summary, so
 * WriteData comes first and run.plots is filled before WriteSummary.
 */
#include "tests/soak/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <fstream>

namespace corvex::soak {

namespace {

namespace fs = std::filesystem;

double SecondsSince(int64_t start_ms, int64_t ms) {
  return static_cast<double>(ms - start_ms) / 1e3;
}

// "mm:ss" from the schedule's start.
std::string Clock(int64_t start_ms, int64_t ms) {
  // Whole seconds, cut toward zero: 65900 ms gives 01:05, and half a second before the start still
  // gives 00:00. Minutes do not roll over into hours, so two hours read 120:00.
  const int64_t s = (ms - start_ms) / 1000;
  // The sign is written once in front, since the quotient and the remainder of a negative s could
  // each carry one: -65 gives -01:05.
  return s < 0 ? fmt::format("-{:02}:{:02}", -s / 60, -s % 60)
               : fmt::format("{:02}:{:02}", s / 60, s % 60);
}

std::string Utc(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// "a / b / c / d" of one figure: the first sample, after warm-up, the peak (with its time),
// the end.
template <class Show>
std::string FigureCell(uint64_t first, std::optional<uint64_t> warm, uint64_t peak,
                       std::string peak_at, std::optional<uint64_t> end, Show show) {
  // A level that is absent shows as a dash, as a 0 would look like a measured value.
  auto opt = [&](std::optional<uint64_t> v) { return v ? show(*v) : std::string("-"); };
  return fmt::format("{} / {} / {} ({}) / {}", show(first), opt(warm), show(peak), peak_at,
                     opt(end));
}

std::string SeenCell(const Coverage& c) {
  // With no cut due there is nothing to have seen, and 0/0 could be taken for a loss.
  if (c.due == 0) return "-";
  std::string cell = fmt::format("{}/{}", c.got, c.due);
  // Lateness is left out when nothing was taken, since its 0 would read as on time. 14 of 15 with
  // 1200 ms gives "14/15, 1.2 s".
  if (c.got > 0) cell += fmt::format(", {:.1f} s", static_cast<double>(c.worst_late_ms) / 1e3);
  return cell;
}

// A CSV field: quoted, with its quotes doubled, when it holds a comma, a quote or a line
// break.
std::string Csv(const std::string& s) {
  // Plain fields go out unchanged, while a,"b" becomes "a,""b""".
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Text for a Markdown table cell: no line breaks or pipes.
std::string Cell(std::string s) {
  // A pipe would start a new column and a line break would end the table row. The string is taken
  // by value, so the record keeps its own text.
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '|') c = ' ';
  return s;
}

}  // namespace

// The folder must exist already, since opening an ofstream creates the file but not its directory.
// Files of the same names from an earlier run are overwritten.
void WriteData(const fs::path& dir, const RunRecord& run) {
  std::ofstream samples(dir / "samples.csv");
  samples << "ms,seconds,program,pid,threads,resident_bytes,descriptors,cpu_seconds\n";
  for (const auto& [program, points] : run.series) {
    for (const auto& p : points) {
      samples << fmt::format("{},{:.3f},{},{},{},{},{},{:.3f}\n", p.ms,
                             SecondsSince(run.start_ms, p.ms), Csv(program), p.pid, p.usage.threads,
                             p.usage.resident_bytes, p.usage.descriptors,
                             std::chrono::duration<double>(p.usage.cpu).count());
    }
  }
  std::ofstream faults(dir / "faults.csv");
  faults << "index,kind,hostile,target,from_seconds,to_seconds\n";
  for (size_t i = 0; i < run.faults.size(); i++) {
    const auto& f = run.faults[i];
    // The index counts from 1, like the # column of the fault table in summary.md, so the two can
    // be matched.
    faults << fmt::format("{},{},{},{},{:.3f},{:.3f}\n", i + 1, Csv(f.kind), f.hostile ? 1 : 0,
                          Csv(f.target), SecondsSince(run.start_ms, f.span.from),
                          SecondsSince(run.start_ms, f.span.to));
  }
  std::ofstream load(dir / "load.csv");
  load << "seconds,load1\n";
  for (const auto& [ms, l] : run.load)
    load << fmt::format("{:.3f},{:.2f}\n", SecondsSince(run.start_ms, ms), l);
}

void WriteSummary(const fs::path& dir, const RunRecord& run) {
  std::ofstream out(dir / "summary.md");
  const auto& s = run.schedule;
  double load_sum = 0, load_max = 0;
  for (const auto& [ms, l] : run.load) {
    load_sum += l;
    load_max = std::max(load_max, l);
  }
  // Without load readings the mean is given as 0, which avoids a division by zero.
  const double load_mean = run.load.empty() ? 0 : load_sum / static_cast<double>(run.load.size());

  out << "# Soak report\n\n";
  out << fmt::format("- seed {}, {} minutes ({} s of warm-up, {} s of quiet at the end)\n", s.seed,
                     s.length.count() / 60, s.warmup.count(), s.tail.count());
  out << fmt::format("- started {}, ran {:.0f} s\n", Utc(run.start_ms),
                     SecondsSince(run.start_ms, run.end_ms));
  out << fmt::format("- {} processors; load average (1 min) {:.1f} on the mean, {:.1f} at most\n",
                     run.cpus, load_mean, load_max);
  // The length is held in seconds and the command takes minutes, so 180 prints as 3.
  out << fmt::format("- again: `SOAK_SEED={} SOAK_MINUTES={} make soak`\n\n", s.seed,
                     s.length.count() / 60);

  out << "## Verdict\n\n";
  if (run.findings.empty()) {
    out << "Passed: every check held.\n\n";
  } else {
    out << fmt::format("Failed: {} finding(s).\n\n", run.findings.size());
    for (const auto& f : run.findings) out << "- " << f.check << ": " << Cell(f.text) << "\n";
    out << "\n";
  }

  out << "## Programs\n\n";
  // The width printed is the baseline's but the sentence speaks of both levels, so run.end has to
  // be equally wide for it to hold.
  out << "Each figure: the first sample / the level after warm-up / the peak (when) / the "
         "level at the end. Levels are medians over "
      << (run.baseline.to - run.baseline.from) / 1000 << " s.\n\n";
  auto allowance = [](const Allowance& a) {
    return fmt::format(
        "{} threads, {} of memory and {} descriptors, or {}% of the level where "
        "that is more",
        a.threads, Bytes(a.resident_bytes), a.descriptors, a.percent);
  };
  // The limits are printed from the constants themselves, so the wording follows when kGrowth,
  // kHostile or kHostileSettleMs changes.
  out << "Checked: the level at the end stands at most " << allowance(kGrowth)
      << " above the level after warm-up; during each hostile minute and "
      << kHostileSettleMs / 1000 << " s after it, no sample stands more than "
      << allowance(kHostile) << " above it.\n\n";
  out << "| program | processes | threads | resident memory | descriptors | CPU |\n";
  out << "|---|---|---|---|---|---|\n";
  for (const auto& [program, points] : run.series) {
    // front() and back() below need at least one sample, so a program without any gets no row.
    if (points.empty()) continue;
    auto warm = MedianLevel(points, run.baseline);
    auto end = MedianLevel(points, run.end);
    // The span runs from the first sample to the last and so holds at least one, which the uses of
    // peak-> below rely on.
    auto peak = PeakLevel(points, {points.front().ms, points.back().ms});
    const auto& first = points.front().usage;
    auto at = [&](int64_t ms) { return Clock(run.start_ms, ms); };
    auto count = [](uint64_t v) { return std::to_string(v); };
    // CPU: the time each process used, summed over the processes the program ran as.
    double cpu = 0;
    for (size_t i = 0; i < points.size(); i++) {
      // The CPU figure is a running total per process, so only the last sample before the pid
      // changes is added. Pids 42, 42, 57 with 3, 5 and 2 s give 5 + 2 = 7 s. The size test comes
      // first to keep points[i + 1] in range.
      if (i + 1 == points.size() || points[i + 1].pid != points[i].pid)
        cpu += std::chrono::duration<double>(points[i].usage.cpu).count();
    }
    // At least one second, so that a lone sample does not divide by zero. The percentage is of one
    // processor: 9 s over 180 s is 5%, and a program with several busy threads can pass 100%.
    const double span_s = std::max(1.0, SecondsSince(points.front().ms, points.back().ms));
    auto processes = run.processes.find(program);
    out << fmt::format(
        "| {} | {} | {} | {} | {} | {:.1f} s ({:.1f}%) |\n", program,
        processes == run.processes.end() ? 1 : processes->second,
        FigureCell(first.threads, warm ? std::optional(warm->threads) : std::nullopt,
                   peak->level.threads, at(peak->threads_ms),
                   end ? std::optional(end->threads) : std::nullopt, count),
        FigureCell(first.resident_bytes, warm ? std::optional(warm->resident_bytes) : std::nullopt,
                   peak->level.resident_bytes, at(peak->resident_ms),
                   end ? std::optional(end->resident_bytes) : std::nullopt, Bytes),
        FigureCell(first.descriptors, warm ? std::optional(warm->descriptors) : std::nullopt,
                   peak->level.descriptors, at(peak->descriptors_ms),
                   end ? std::optional(end->descriptors) : std::nullopt, count),
        cpu, 100.0 * cpu / span_s);
  }
  out << "\n";

  // The columns come from run.coverage, in the map's order, and the header, the rule and the rows
  // all walk this one list so that they line up. A viewer found only in a fault's seen map gets no
  // column.
  std::vector<std::string> viewers;
  for (const auto& [viewer, c] : run.coverage) viewers.push_back(viewer);
  out << "## Faults\n\n";
  out << "What each viewer saw of the segments cut while the fault ran: segments taken / cut, "
         "and the longest a segment took from its cut to the viewer's playlist.\n\n";
  out << "| # | fault | target | from | to |";
  for (const auto& v : viewers) out << " " << v << " |";
  out << " note |\n|---|---|---|---|---|";
  for (size_t i = 0; i < viewers.size(); i++) out << "---|";
  out << "---|\n";
  for (size_t i = 0; i < run.faults.size(); i++) {
    const auto& f = run.faults[i];
    out << fmt::format("| {} | {}{} | {} | {} | {} |", i + 1, f.hostile ? "hostile: " : "", f.kind,
                       Cell(f.target), Clock(run.start_ms, f.span.from),
                       Clock(run.start_ms, f.span.to));
    for (const auto& v : viewers) {
      // A viewer without an entry for this fault still needs a cell, or the note would slide into
      // its column.
      auto it = f.seen.find(v);
      out << " " << (it == f.seen.end() ? "-" : SeenCell(it->second)) << " |";
    }
    out << " " << Cell(f.note) << " |\n";
  }
  out << "\n";

  out << "## Segments\n\n";
  out << "Per viewer over the whole run, leaving out what was cut while a fault aimed at it "
         "(or at the broadcaster) ran.\n\n";
  out << "| viewer | cut | taken | worst lateness | first missing |\n|---|---|---|---|---|\n";
  for (const auto& [viewer, c] : run.coverage) {
    std::string missing = "-";
    if (!c.missing.empty()) {
      // Names the earliest loss in the order of the cuts, then the total: a first miss of /s/3 cut
      // 12 s in, with two missing, reads "/s/3 at 00:12 (2 in all)".
      missing = fmt::format("{} at {} ({} in all)", c.missing.front().name,
                            Clock(run.start_ms, c.missing.front().ms), c.missing.size());
    }
    out << fmt::format("| {} | {} | {} | {:.1f} s | {} |\n", viewer, c.due, c.got,
                       static_cast<double>(c.worst_late_ms) / 1e3, Cell(missing));
  }
  out << "\n";

  // The full stop is added here, so run.chain comes without one.
  if (!run.chain.empty()) out << "## Chain\n\n" << Cell(run.chain) << ".\n\n";

  out << "## Not in this run\n\n";
  // Claims a complete run only when both lists are empty: notes holds what was skipped during the
  // run, left_out the hostile kinds the schedule had no room for.
  if (run.notes.empty() && s.left_out.empty()) out << "Nothing: every fault kind ran.\n";
  for (const auto& n : run.notes) out << "- " << Cell(n) << "\n";
  for (const auto& n : s.left_out) out << "- " << n << ": no room left in a run of this length\n";
  out << "\n";

  out << "## Plots\n\n";
  out << "Threads and resident memory per program over the run; fault windows shaded (hostile "
         "peers red, process faults grey).\n\n";
  // The links are relative, so the plots folder has to sit beside summary.md.
  if (run.plots.empty()) out << "None: " << run.plot_note << "\n";
  for (const auto& p : run.plots) out << "- [" << p << "](plots/" << p << ")\n";
}

}  // namespace corvex::soak
