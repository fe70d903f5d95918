/*
 * Writes one small hand-made run to a temporary folder and compares pieces of the resulting files
 * with the exact text expected. SampleRun holds the inputs, and the numbers in the expectations
 * follow from it, so a change there has to be carried into the strings below.
 */
#include "tests/soak/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testkit/testkit.h"

namespace corvex::soak {
namespace {

using ::testing::HasSubstr;

RunRecord SampleRun() {
  RunRecord run;
  run.schedule.seed = 77;
  run.schedule.length = Seconds(180);
  run.start_ms = 1'000'000;
  run.end_ms = run.start_ms + 180'000;
  // Both level windows are 20 s wide, the baseline from 25 s to 45 s and the end over the last 20
  // s.
  run.baseline = {run.start_ms + 25'000, run.start_ms + 45'000};
  run.end = {run.end_ms - 20'000, run.end_ms};
  // One sample a second with both ends included, 181 in all, each with the same usage.
  for (int t = 0; t <= 180; t++) {
    run.series["viewer0"].push_back(
        {run.start_ms + t * 1000,
         42,
         {.threads = 140, .resident_bytes = 30u << 20, .descriptors = 36}});
  }
  FaultRecord f;
  f.kind = "chain/forged-votes";
  f.hostile = true;
  f.target = "chain-a :7001, \"the relay\"";
  f.span = {run.start_ms + 45'000, run.start_ms + 105'000};
  // The fault table shows this entry only because run.coverage below also has viewer0, which gives
  // it a column.
  f.seen["viewer0"] = {.due = 15, .got = 14, .missing = {}, .worst_late_ms = 1200};
  run.faults.push_back(f);
  run.coverage["viewer0"] = {.due = 40, .got = 40, .missing = {}, .worst_late_ms = 1200};
  run.chain = "the driver asked for 6 votes; 6 were counted and forwarded";
  // The writer prints findings as given and does not compare them with the samples, so the 180
  // here need not match the steady 140 above.
  run.findings.push_back(
      {"growth", "viewer0", "viewer0: threads 140 after warm-up, 180 at the end"});
  return run;
}

TEST(SoakReport, TheFilesHoldTheRunAsThePlotsAndAReaderReadThem) {
  testkit::TempDir dir;
  const RunRecord run = SampleRun();
  WriteData(dir.path(), run);
  WriteSummary(dir.path(), run);

  // A field with a comma or a quote is quoted, so that the plots' CSV reader keeps the
  // columns (a comma in a target's label once shifted them).
  EXPECT_EQ(testkit::ReadFile(dir.path() / "faults.csv"),
            "index,kind,hostile,target,from_seconds,to_seconds\n"
            "1,chain/forged-votes,1,\"chain-a :7001, \"\"the relay\"\"\",45.000,105.000\n");
  const std::string samples = testkit::ReadFile(dir.path() / "samples.csv");
  // The sample at 45 s: 1000000 + 45000 ms, and 30 << 20 = 31457280 bytes.
  EXPECT_THAT(samples, HasSubstr("1045000,45.000,viewer0,42,140,31457280,36,0.000\n"));

  const std::string summary = testkit::ReadFile(dir.path() / "summary.md");
  EXPECT_THAT(summary, HasSubstr("`SOAK_SEED=77 SOAK_MINUTES=3 make soak`"));
  EXPECT_THAT(summary, HasSubstr("Failed: 1 finding(s).\n\n- growth: viewer0: threads 140 after "
                                 "warm-up, 180 at the end\n"));
  // The 1 is the default for a program missing from run.processes. With all samples equal, the
  // peak is expected at the first, 00:00.
  EXPECT_THAT(summary, HasSubstr("| viewer0 | 1 | 140 / 140 / 140 (00:00) / 140 |"));
  EXPECT_THAT(summary, HasSubstr("| 1 | hostile: chain/forged-votes | chain-a :7001, \"the relay\" "
                                 "| 00:45 | 01:45 | 14/15, 1.2 s |"));
  EXPECT_THAT(summary,
              HasSubstr("at most 3 threads, 48.0 MiB of memory and 3 descriptors, or 20%"));
  // The votes counted are the chain's account, not among what this run left out.
  EXPECT_THAT(summary,
              HasSubstr("## Chain\n\nthe driver asked for 6 votes; 6 were counted and "
                        "forwarded.\n\n## Not in this run\n\nNothing: every fault kind ran."));
}

}  // namespace
}  // namespace corvex::soak
