/*
 * Checks how the records decode and encode and how paths and renderer arguments are built, using
 * literal JSON and strings without network access. The table tests run one input per row and name
 * it with SCOPED_TRACE, so a failure shows which row broke. The layout tests cover both the
 * accepted job IDs and the rejected ones.
 */
#include "worker/ruskel/render/records.h"

#include <gtest/gtest.h>

#include "worker/ruskel/render/layout.h"

namespace corvex::worker::ruskel::render {
namespace {

using nlohmann::json;

TEST(Records, AJobReadsAndWritesBackEveryMemberUnchanged) {
  const std::string text = R"([{"id": 12, "assigned_to": "0xAb", "reward": {"amount": "1.5"},
    "is_finished": false, "is_approved": true, "status": "assigned",
    "info": {"blend_file_url": "http://x/s.blend", "args_start_frame": "1"},
    "created_at": "2024-01-01", "assigned_at": null, "error": null, "is_failed": false,
    "status_message": "queued", "type": "render_blender", "upload_url": "http://x/up",
    "unknown_member": [1, 2]}, null])";
  auto jobs = DecodeJobRefs(text);
  ASSERT_TRUE(jobs) << jobs.error().message();
  ASSERT_TRUE(jobs->has_value());
  ASSERT_EQ((*jobs)->size(), 2u);
  // The first * opens the Expected and the second the optional; the index then applies to the
  // vector.
  EXPECT_EQ((**jobs)[1], nullptr) << "a null entry stays a null reference";
  const Job& j = *(**jobs)[0];
  EXPECT_EQ(j.ID, 12);
  EXPECT_EQ(j.AssignedTo, "0xAb");
  EXPECT_FALSE(j.AssignedAt);
  EXPECT_EQ(j.Type, "render_blender");

  json back = json::parse(ToJsonText(j));
  // Compared as parsed values, so this shows that the reward stayed an object but not that its
  // bytes are the same.
  EXPECT_EQ(back["reward"], json::parse(R"({"amount": "1.5"})"));
  EXPECT_EQ(back["info"]["args_start_frame"], "1");
  EXPECT_TRUE(back["assigned_at"].is_null());
  EXPECT_TRUE(back["finished_at"].is_null());
  EXPECT_EQ(back["upload_url"], "http://x/up");
  // The input carries 14 of the 19 members; the five it lacks, such as finished_at, are optional
  // texts and come back as null.
  EXPECT_EQ(back.size(), 19u);
  EXPECT_FALSE(back.contains("unknown_member"));
}

TEST(Records, ListsThatAreNotListsOfTheRecordFail) {
  struct Case {
    // ok says whether decoding succeeds, and present whether a list came with it: null decodes
    // well but holds no list.
    std::string text;
    bool ok, present;
  } cases[] = {
      {"[]", true, true},
      {"null", true, false},
      {R"([{"id": 1}])", true, true},
      {R"({"id": 1})", false, false},
      {R"([{"id": "1"}])", false, false},
      {R"([{"id": 1.5}])", false, false},
      {R"([{"id": 1, "is_failed": "no"}])", false, false},
      {R"([{"id": 1, "status": 3}])", false, false},
      {R"([1])", false, false},
      {"<html>502</html>", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeJobs(c.text);
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(got->has_value(), c.present);
    }
  }
  auto balances = DecodeBalances(
      R"([{"token_name": "CVX", "chain_id": "1", "amount": "10", "token_address": null}])");
  ASSERT_TRUE(balances && balances->has_value());
  // Comparing the text rather than parsed JSON also pins the order of the members.
  EXPECT_EQ(ToJsonText((**balances)[0]),
            R"({"token_name":"CVX","chain_id":"1","amount":"10","token_address":null})");

  EXPECT_TRUE(DecodeWorkerRecord(R"({"address":"0x1","status":"ok","is_enabled":true})"));
  EXPECT_FALSE(DecodeWorkerRecord(R"({"is_enabled":"true"})"));
  EXPECT_FALSE(DecodeWorkerRecord(R"({"block_status":1})"));
  EXPECT_FALSE(DecodeWorkerRecord(R"(["x"])"));
  // An empty object is a valid record of defaults, so is_enabled reads as false when the reply
  // omits it.
  auto absent = DecodeWorkerRecord("{}");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->IsEnabled);
}

TEST(Records, RenderArgsTakeOnlyTextMembers) {
  struct Case {
    std::optional<std::string> info;
    bool ok;
    // In the row whose start frame is the number 3, the wanted text is empty because a member that
    // is not a string counts as absent.
    RenderArgs want;
  } cases[] = {
      {std::nullopt, false, {}},
      {"null", true, {}},
      {R"("text")", false, {}},
      {R"({"blend_file_url":"u","args_start_frame":"3","args_end_frame":"9"})",
       true,
       {"u", "3", "9"}},
      {R"({"blend_file_url":"u","args_start_frame":3,"args_end_frame":""})", true, {"u", "", ""}},
      {"{not json", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info ? *c.info : "absent");
    auto got = DecodeRenderArgs(c.info);
    // Decides before got is dereferenced: a mismatch ends the test, and rows that are meant to
    // fail skip the member checks.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->blend_file_url, c.want.blend_file_url);
    EXPECT_EQ(got->start_frame, c.want.start_frame);
    EXPECT_EQ(got->end_frame, c.want.end_frame);
  }
}

TEST(Layout, OnlyOneSafeComponentBecomesAJobFolder) {
  // "-3" must pass because the worker forms the folder name from a signed 64-bit ID.
  for (const std::string ok : {"12", "-3", "job_7.a", "A-b"})
    EXPECT_TRUE(GetDownloadDir("/d", ok)) << ok;
  for (const std::string bad : {"", ".", "..", "../x", "a/b", "/abs", "a b", "x\n", "a\\b"})
    EXPECT_FALSE(GetDownloadDir("/d", bad)) << bad;
  EXPECT_EQ(*GetDownloadDir("/d", "12"), "/d/downloads/12");
  EXPECT_EQ(*GetDownloadDir("", "12"), "downloads/12");
  EXPECT_EQ(StateFilePath(""), "worker_state.json");
}

TEST(Layout, TheRendererNeverRunsTheScenesScripts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(BlenderArgs("/j/input.blend", "1", "2"),
            (V{"-b", "/j/input.blend", "--disable-autoexec", "-s", "1", "-e", "2", "-o",
               "//output/frame_#####", "-a", "-E", "CYCLES"}));
  EXPECT_EQ(BlenderArgs("s.blend", "", ""), (V{"-b", "s.blend", "--disable-autoexec", "-o",
                                               "//output/frame_#####", "-a", "-E", "CYCLES"}));
  // The first three arguments are fixed, so with no start frame "-e" moves up to index 3.
  EXPECT_EQ(BlenderArgs("s.blend", "", "5")[3], "-e");
  EXPECT_EQ(GetBlenderExecutablePath(""), "./blender");
  EXPECT_EQ(GetBlenderExecutablePath("/opt/b"), "/opt/b/blender");
  EXPECT_FALSE(IsBlenderInstalled("/nonexistent/folder"));
}

}  // namespace
}  // namespace corvex::worker::ruskel::render
