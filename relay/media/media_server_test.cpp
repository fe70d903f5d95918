// The media server's own description, its stream records and the HLS routes, answered
// from real downloads; requests go straight to the router.
#include "relay/media/media_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/sync/task_group.h"
#include "platform/testkit/testkit.h"
#include "relay/common/log_test_util.h"
#include "relay/media/media_server_test_util.h"
#include "relay/media/stream_id.h"

namespace corvex::relay::media {
namespace {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using testutil::Active;
using testutil::MediaRig;
using testutil::Publisher;
using testutil::Slice;

// Each field is filled with its own letter, so a value stored in or read from the wrong field
// shows up in the comparisons.
common::proto::StreamInfo Desc(size_t name, size_t shortd, size_t longd, size_t cover) {
  common::proto::StreamInfo d;
  d.name.assign(name, 'n');
  d.short_description.assign(shortd, 's');
  d.long_description.assign(longd, 'l');
  d.cover_image.assign(cover, 'c');
  return d;
}

// The form shared by the HLS routes' errors and the router's own 404: the text with a newline
// added, as plain text that browsers must not sniff for another type.
void ExpectPlain(const http::Response& res, const std::string& text) {
  EXPECT_EQ(res.result(), bhttp::status::not_found);
  EXPECT_EQ(res.body(), text + "\n");
  EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
}

TEST(MediaServer, TheStreamIDIsTheWalletAddressInLowerCase) {
  MediaRig rig;
  const std::string id = rig.ms->GetStreamID();
  EXPECT_TRUE(ValidStreamID(id)) << id;
  EXPECT_EQ(id, rig.wallet.wallet->GetAddressStr());
  auto mine = rig.ms->GetMyStreamInfo();
  EXPECT_EQ(mine.StreamID, id);
  EXPECT_FALSE(mine.Online);
  // Online follows the upload manager's flag at each call and is not part of the stored
  // description, so it changes here without a SetStreamInfo.
  rig.ms->uploadMgr().SetPublishing(true);
  EXPECT_TRUE(rig.ms->GetMyStreamInfo().Online);
}

TEST(MediaServer, SetStreamInfoChecksEachLimitInOrderAndStoresTheWhole) {
  MediaRig rig;
  // Stores a full record first, so that the refusals below have something they could wrongly
  // overwrite.
  ASSERT_TRUE(rig.ms->SetStreamInfo(Desc(100, 100, 500, 500))) << "every field at its limit";
  struct Case {
    common::proto::StreamInfo desc;
    std::string error;
  };
  // Where several fields are too long, the error shows the order of the checks: the second case
  // breaks all four limits and reports the name, the third breaks two and reports the short
  // description.
  const std::vector<Case> cases = {
      {Desc(101, 0, 0, 0), "Name must be no longer than 100 characters"},
      {Desc(101, 101, 501, 501), "Name must be no longer than 100 characters"},
      {Desc(0, 101, 501, 0), "Short description must be no longer than 100 characters"},
      {Desc(0, 0, 501, 501), "Description must be no longer than 500 characters"},
      {Desc(0, 0, 0, 501), "CoverImage url must be no longer than 500 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto st = rig.ms->SetStreamInfo(c.desc);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // The refused descriptions have names of 101 bytes or none, so exactly 100 letters can only be
    // the first record.
    EXPECT_EQ(rig.ms->GetMyStreamInfo().Name, std::string(100, 'n')) << "the record stayed";
  }

  // The record is the encoded message under "/stream/info".
  auto raw = rig.wallet.Raw("/stream/info");
  // Reads the key straight from the store and decodes it here, which pins the key and the encoding
  // apart from the DAO's own reading.
  ASSERT_TRUE(raw);
  common::proto::StreamInfo back;
  ASSERT_TRUE(
      back.Unmarshal(std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size())));
  EXPECT_EQ(back.cover_image, std::string(500, 'c'));
  auto mine = rig.ms->GetMyStreamInfo();
  EXPECT_EQ(mine.ShortDescription, std::string(100, 's'));
  EXPECT_EQ(mine.LongDescription, std::string(500, 'l'));
  EXPECT_EQ(mine.CoverImage, std::string(500, 'c'));
}

TEST(MediaServer, UnreadableOrUnwritableDescriptions) {
  MediaRig rig;
  EXPECT_TRUE(rig.ms->db().GetStreamInfo().error().Is(store::ErrKeyNotFound));
  // The length is given because the constructor would otherwise stop at the zero byte and store an
  // empty value. The byte decodes as a tag with field number 0, which protobuf does not allow.
  rig.wallet.PutRaw("/stream/info", std::string("\x00", 1));
  auto bad = rig.ms->db().GetStreamInfo();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "proto: StreamInfo: illegal tag 0 (wire type 0)");
  // The same decoding error does not reach this caller: the description comes back empty and the
  // ID is still filled in.
  auto mine = rig.ms->GetMyStreamInfo();
  EXPECT_EQ(mine.Name, "");
  EXPECT_EQ(mine.StreamID, rig.ms->GetStreamID());

  // A failed write is the caller's to see; nothing claims success.
  const std::string id = rig.ms->GetStreamID();  // read before the store closes
  rig.wallet.db->Close();
  // A three-byte name passes every limit, so the error can only come from the closed store.
  auto st = rig.ms->SetStreamInfo(Desc(3, 0, 0, 0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "leveldb: closed");
  EXPECT_TRUE(ValidStreamID(id));
}

TEST(MediaServer, GetStreamInfoOfOwnRegisteredAndUnknownStreams) {
  MediaRig rig;
  const std::string other = testutil::NewStreamID();
  auto unknown = rig.ms->GetStreamInfo(other);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Not found");
  // A lookup that registered its stream would let mere questions fill the registry.
  EXPECT_TRUE(rig.ms->ListStream().empty()) << "asking made no entry";

  // The own stream is answered without a registry entry; none has been made yet.
  auto own = rig.ms->GetStreamInfo(rig.ms->GetStreamID());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->StreamID, rig.ms->GetStreamID());

  rig.ms->DownloadStart(other);
  auto joined = rig.ms->GetStreamInfo(other);
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->Downloading);
  // Without removal the stream is left but its entry stays, so the lookup below still finds it
  // with Downloading false.
  rig.ms->DownloadStop(other, false);
  auto left = rig.ms->GetStreamInfo(other);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->Downloading);
  EXPECT_EQ(left->StreamID, other);

  rig.ms->DownloadStart("0xNOTHEX");
  // The one entry is `other`, still registered after its stop.
  EXPECT_EQ(rig.ms->ListStream().size(), 1u) << "an ID not in the wallet form joins nothing";
}

TEST(StreamInfo, JSONFormNamesEveryMemberInOrder) {
  StreamInfo s;
  s.StreamID = "0xab";
  // A lone 0xFF is not valid UTF-8. A strict dump would throw on it; the replace handler used
  // below writes U+FFFD instead, the bytes EF BF BD.
  s.Name = "n\xff";
  s.Online = true;
  s.Peers = 7;
  s.LastPublishedAt = -1;
  // ordered_json keeps the order of insertion, where plain json would sort the keys and hide a
  // change of order.
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
            "{\"StreamID\":\"0xab\",\"Name\":\"n\xef\xbf\xbd\",\"ShortDescription\":\"\","
            "\"LongDescription\":\"\",\"CoverImage\":\"\",\"Online\":true,\"Downloading\":false,"
            "\"Peers\":7,\"SessionStartedAt\":0,\"SessionEndedAt\":0,\"LastPublishedAt\":-1}");
}

TEST(HLSRoutes, StreamIDsNotInTheWalletFormAreRefusedAtOnce) {
  MediaRig rig;
  const std::string good = testutil::NewStreamID();
  // A valid ID has 42 characters: "0x" and 40 lower-case hex digits. These miss it by one
  // character less or more, by an upper-case prefix or digits, by a final "g", or by path dots and
  // percent escapes.
  const std::vector<std::string> bad = {
      "abc",
      good.substr(0, 41),
      good + "0",
      "0X" + good.substr(2),
      "0x" + std::string(40, 'A'),
      "0x" + std::string(39, 'a') + "g",
      "..",
      "%2e%2e",
      "0x" + std::string(40, 'a') + "%00",
  };
  for (const auto& id : bad) {
    SCOPED_TRACE(id);
    const auto before = std::chrono::steady_clock::now();
    ExpectPlain(rig.Get("/stream/" + id + ".m3u8"), "Stream not found");
    // This rig keeps the default wait of 30 s, so an answer within 10 s shows that the route never
    // began to wait.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "refused without waiting";
    ExpectPlain(rig.Get("/stream/" + id + "_1_1.ts"), "Error getting segment");
  }
  EXPECT_TRUE(rig.ms->ListStream().empty()) << "no registry entry for a refused ID";
  // The recorder is empty after both routes have been tried with every bad ID, so nothing reached
  // the network.
  EXPECT_EQ(rig.viewer.rec.Size(), 0u) << "no join, no subscription";
  // One path element too many matches neither route, so the router answers with its own text.
  ExpectPlain(rig.Get("/stream/a/b.ts"), "404 page not found");
  ExpectPlain(rig.Get("/other"), "404 page not found");
}

TEST(HLSRoutes, FailuresAnswer404WithTheirTexts) {
  // A short wait keeps the test quick: the silent stream is given up after 3 s, not after the
  // default 30 s.
  MediaRig rig(MediaServerOptions{.hlsTimeout = 3s, .hlsPollInterval = 500ms});
  const std::string silent = testutil::NewStreamID();

  // A silent publisher: no segment within the wait; the stream stays joined.
  const auto before = std::chrono::steady_clock::now();
  ExpectPlain(rig.Get("/stream/" + silent + ".m3u8"), "Stream not found");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 3s) << "gave up before the wait ended";
  // Giving up the wait does not leave the stream, so the segment request below meets a joined
  // stream with an empty window.
  EXPECT_TRUE(rig.ms->downloadMgr().GetDownloader(silent)->Joined());

  // A URI the window does not hold (an earlier join's, say).
  ExpectPlain(rig.Get("/stream/" + silent + "_1700000000_1.ts"), "Error getting segment");

  // A join that fails.
  rig.viewer.nw.failSubscribe = true;
  // A new ID, because `silent` is already joined and the refused subscription has to be met by a
  // first join.
  const std::string refused = testutil::NewStreamID();
  ExpectPlain(rig.Get("/stream/" + refused + ".m3u8"),
              "Failed to download stream: test: subscribe refused");
  // The playlist route passes on the join's error, but the segment route gives the same text for a
  // failed join as for an unknown URI.
  ExpectPlain(rig.Get("/stream/" + refused + "_1_1.ts"), "Error getting segment");
}

TEST(HLSRoutes, APlaylistWaitingForItsFirstSegmentAnswersWhenTheSegmentArrives) {
  // Polls a minute apart: only the segment's arrival can end the wait in time.
  MediaRig rig(MediaServerOptions{.hlsTimeout = 120s, .hlsPollInterval = 60s});
  Publisher pub(testutil::NewStreamID());
  rig.viewer.ConnectTo(pub);
  auto d = rig.ms->downloadMgr().GetOrCreateDownloader(pub.streamID);
  // Joined here, ahead of the request, so that the warm-up can finish first and the request has
  // only the segment to wait for.
  ASSERT_TRUE(d->EnsureJoinStream());
  ASSERT_TRUE(pub.WarmUp(*d)) << "no description reached the viewer";

  common::testutil::CapturedLog log;
  // The level is kept and put back at the end of the test, as loggers are shared by the whole
  // process. Info is needed for the route's request line to be captured.
  const auto level = common::LoggerLevel("Media");
  common::SetLoggerLevel("Media", common::Level::kInfo);
  // Written by the request's task and read only after Wait, so it needs no lock.
  std::optional<http::Response> answer;
  sync::TaskGroup request;
  EXPECT_TRUE(request.Go([&] { answer = rig.Get("/stream/" + pub.streamID + ".m3u8"); }));
  // Holds the slice back until the route has logged the request; a segment sent earlier could
  // already be in the window, and nothing would be tested. A timeout here does not end the test,
  // so the slice is still sent and the waiting request can finish.
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        for (const auto& m : log.Messages())
          if (m.find("Received HTTP request @ /stream/" + pub.streamID) == 0) return true;
        return false;
      },
      30s))
      << "step: the route waits";
  const auto sent = std::chrono::steady_clock::now();
  // This one slice completes a segment: the five bytes of "hello" with a duration of 4 s, which
  // the playlist must show as 4.000.
  pub.SendSlice(Slice("/p/1.ts", 1, 5, 0, 1, "hello", 4));
  request.Wait();
  if (level) common::SetLoggerLevel("Media", *level);
  // 30 s is half the poll interval, so an answer that came from the next poll would be too late.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 30s)
      << "step: the answer came with the segment, not with the next poll";
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result(), bhttp::status::ok) << answer->body();
  EXPECT_NE(answer->body().find("#EXTINF:4.000,\n"), std::string::npos) << answer->body();
}

// A playlist request waiting on a silent stream when the API stops the stream with removal:
// the request ends with the stop and joins nothing again, so once it is answered the stream
// is left, inactive and out of the registry (no subscription stays behind it).
TEST(HLSRoutes, APlaylistWaitingWhenItsStreamIsRemovedEndsAndLeavesTheStreamLeft) {
  // Polls a minute apart: only the stop can end the wait in time.
  MediaRig rig(MediaServerOptions{.hlsTimeout = 120s, .hlsPollInterval = 60s});
  const std::string id = testutil::NewStreamID();
  std::optional<http::Response> answer;
  sync::TaskGroup request;
  EXPECT_TRUE(request.Go([&] { answer = rig.Get("/stream/" + id + ".m3u8"); }));
  // The stop must come after the join; an earlier one would find no stream to remove and the
  // request would wait on.
  ASSERT_GE(rig.viewer.rec.WaitFor("subscribe " + id), 0) << "step: the route joins the stream";
  ASSERT_TRUE(Active(id));

  const auto stopped = std::chrono::steady_clock::now();
  rig.ms->downloadMgr().StopDownloader(id, true);
  request.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 30s)
      << "step: the request ended with the stop, not with its next poll";
  ASSERT_TRUE(answer);
  // The wait ends with the removal's error, reported in the same form as a failed join.
  ExpectPlain(*answer, "Failed to download stream: " + ErrDownloaderRemoved.message());

  // A request that looked the stream up again after the stop would register and subscribe it anew,
  // giving a second event. One each of subscribe, leave, start and end shows a single session,
  // fully closed.
  EXPECT_EQ(rig.viewer.rec.Count("subscribe " + id), 1u) << "step: joined again after the stop";
  EXPECT_EQ(rig.viewer.rec.Count("leave " + id), 1u);
  EXPECT_EQ(rig.viewer.rec.Count("start " + id), 1u);
  EXPECT_EQ(rig.viewer.rec.Count("end " + id), 1u);
  EXPECT_FALSE(Active(id));
  EXPECT_FALSE(rig.ms->downloadMgr().GetDownloader(id));
  EXPECT_TRUE(rig.ms->downloadMgr().ListStream().empty());
}

TEST(HLSRoutes, PlaylistAndSegmentOfAJoinedStream) {
  MediaRig rig;
  Publisher pub(testutil::NewStreamID());
  rig.viewer.ConnectTo(pub);
  auto d = rig.ms->downloadMgr().GetOrCreateDownloader(pub.streamID);
  ASSERT_TRUE(d->EnsureJoinStream());
  ASSERT_TRUE(pub.WarmUp(*d)) << "no description reached the viewer";
  // Taken after the warm-up, so that only an event from the slice below can satisfy the wait.
  const size_t mark = rig.viewer.rec.Size();
  pub.SendSlice(Slice("/p/1.ts", 1, 5, 0, 1, "hello", 3.967));
  // The duration of 3.967 s appears as 3967 ms in the event and as 3.967 in the playlist; rounding
  // to whole seconds would fail both checks.
  ASSERT_GE(rig.viewer.rec.WaitFor(fmt::format("segment {} 5 3967", pub.streamID), mark), 0);

  auto pl = rig.Get("/stream/" + pub.streamID + ".m3u8");
  ASSERT_EQ(pl.result(), bhttp::status::ok) << pl.body();
  EXPECT_EQ(pl[bhttp::field::content_type], "application/x-mpegURL");
  EXPECT_EQ(pl[bhttp::field::connection], "keep-alive");
  // rfind with position 0 looks only at the start of the text, so this tests for a prefix.
  ASSERT_EQ(pl.body().rfind("#EXTM3U\n#EXT-X-VERSION:3\n", 0), 0u) << pl.body();
  EXPECT_NE(pl.body().find("#EXTINF:3.967,\n"), std::string::npos) << pl.body();
  // The URI is taken from the playlist, as a player would do, from the stream ID to the end of its
  // line. The test thus needs no knowledge of how the rest of the name is formed.
  auto at = pl.body().find(pub.streamID + "_");
  ASSERT_NE(at, std::string::npos) << pl.body();
  const std::string uri = pl.body().substr(at, pl.body().find('\n', at) - at);

  // A query string added by a player must not become part of the name looked up.
  auto seg = rig.Get("/stream/" + uri + "?player=1");
  ASSERT_EQ(seg.result(), bhttp::status::ok) << seg.body();
  auto payload = seg.payload();
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "hello");
  auto held = d->GetHLSSegment(uri);
  ASSERT_TRUE(held);
  EXPECT_TRUE(seg.shares_body());
  // Equal addresses show that the response refers to the window's own buffer; equal bytes alone
  // would also pass for a copy.
  EXPECT_EQ(payload.data(), (*held)->Data.data()) << "the answer copied the segment";
  EXPECT_EQ(seg[bhttp::field::content_type], "video/mp2t");
  // Lets web players from other origins read the segment, and the next header lets their scripts
  // see its length.
  EXPECT_EQ(seg[bhttp::field::access_control_allow_origin], "*");
  EXPECT_EQ(seg[bhttp::field::access_control_expose_headers], "Content-Length");
  EXPECT_EQ(seg[bhttp::field::connection], "keep-alive");
  EXPECT_EQ(seg[bhttp::field::content_length], "5");
}

}  // namespace
}  // namespace corvex::relay::media
