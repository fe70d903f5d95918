// The "corvex" service through the real JSON-RPC codec, over a real media server, wallet
// and LevelDB store, with a real directory client talking to a fake directory server on
// 127.0.0.1.
#include "relay/api/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "chain/rpc/jsonrpc2/http_handler.h"
#include "platform/config/reader.h"
#include "platform/rpc/server.h"
#include "relay/api/service.h"
#include "relay/common/config_defaults.h"
#include "relay/common/global.h"
#include "relay/common/proto/pb.h"
#include "relay/dozize/client/dozize.h"
#include "relay/dozize/client/dozize_test_util.h"
#include "relay/media/media_server_test_util.h"

namespace corvex::relay::api {
namespace {

using namespace std::chrono_literals;
using dozize::client::testutil::FakeDirectory;
using dozize::client::testutil::Mode;
using ::testing::ElementsAre;
namespace dproto = dozize::proto;

// A node that reports no addresses, which is enough to construct the directory client without a
// libp2p host.
class NoAddrs : public common::Node {
 public:
  std::vector<libp2p::Multiaddr> Addr() const override { return {}; }
};

// Copies raw bytes into a string, so that store keys and values compare with literals and print
// readably when a check fails.
std::string S(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The service on a media rig, called as a JSON-RPC client calls it.
struct Rig {
  // The member initialisers have already built the fake directory and the media rig when this body
  // runs. The settings, the fake directory's address among them, go into cfg before the client
  // gets its pointer to it. With directory_on false the client still exists but is configured off
  // and not started, which gives the tests their "no answer" case.
  explicit Rig(bool directory_on = true, ChatRooms* cs = nullptr) {
    common::InitDefaultConfig(cfg);
    cfg.Set("remote_dozize", directory_on);
    cfg.Set("remote_dozize_server", directory.Addr());
    cfg.Set("corvex.rpc_endpoint", "http://127.0.0.1:1/rpc");
    dozize::client::Options o;
    o.config = &cfg;
    o.bus = &bus;
    dz = std::make_shared<dozize::client::Dozize>("QmTestNode", media.ms->GetStreamID(),
                                                  std::make_shared<NoAddrs>(), o);
    if (directory_on) dz->start();
    HandlerOptions ho;
    // Hands the handler this rig's client instead of the default dozize::client::Service(), so
    // that rigs do not share one.
    ho.directory = [this] { return dz; };
    ho.config = &cfg;
    handler = NewRPCHandler(cs, media.ms.get(), media.wallet.db.get(), media.wallet.wallet.get(),
                            std::move(ho));
    EXPECT_TRUE(server.Register(kServiceName, CorvexService(*handler)));
  }

  // Waits until the directory client can take a query (one exchange at a time).
  void DirectoryIdle() {
    // A busy client answers nothing, and the handler then silently returns local data; a test
    // expecting directory data has to wait here first. The ASSERT leaves this helper only, so
    // after a timeout the calling test still runs on, already marked as failed.
    ASSERT_TRUE(testkit::Eventually([&] { return dz->SenderWaiting(); }, 20s))
        << "the directory client's sender stayed busy";
  }

  // The whole answer of corvex.<method> with `params` as the one positional parameter.
  nlohmann::json Call(const std::string& method,
                      const nlohmann::json& params = nlohmann::json::object()) {
    // The inner braces make "params" an array holding one object, the positional form, even when
    // that object is empty.
    nlohmann::json body = {
        {"jsonrpc", "2.0"}, {"method", "corvex." + method}, {"params", {params}}, {"id", 7}};
    http::Request req{boost::beast::http::verb::post, "/rpc", 11};
    req.set(boost::beast::http::field::content_type, "application/json");
    req.body() = body.dump();
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    http::Response res;
    // Calls the HTTP handler directly, without a socket; the last argument stands for the remote
    // address.
    rpc::jsonrpc2::HttpHandler(&server).ServeHTTP(res, req, "127.0.0.1:5");
    // A method's failure travels inside the JSON-RPC answer, so the HTTP status is 200 for errors
    // as well.
    EXPECT_EQ(res.result_int(), 200u) << method;
    // With exceptions off, a body that is not JSON gives a discarded value instead of a throw.
    return nlohmann::json::parse(res.body(), nullptr, false);
  }
  nlohmann::json Result(const std::string& method,
                        const nlohmann::json& params = nlohmann::json::object()) {
    auto a = Call(method, params);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value. An error answer therefore marks the test as failed and yields null.
    EXPECT_TRUE(a.contains("result")) << method << ": " << a.dump();
    return a.value("result", nlohmann::json());
  }
  std::string ErrorText(const std::string& method,
                        const nlohmann::json& params = nlohmann::json::object()) {
    auto a = Call(method, params);
    EXPECT_FALSE(a.contains("result")) << method << ": " << a.dump();
    // Errors returned by the methods share this one code, so tests tell them apart by the message.
    EXPECT_EQ(a["error"]["code"], -32000) << a.dump();
    return a["error"].value("message", "");
  }

  // Decodes the record straight from the store, past the handler and the DAO's reader, to show
  // what was really persisted. A missing record also reads as an empty list; a test that must tell
  // the two apart has to look up the key itself.
  std::vector<std::string> StoredFollowed() {
    auto raw = media.wallet.db->Get(DAO::GetStreamFollowedKey());
    if (!raw) return {};
    common::proto::FollowedStream m;
    EXPECT_TRUE(m.Unmarshal(*raw));
    return m.id;
  }

  // Declaration order matters, because members are destroyed in reverse. The server goes first,
  // then the handler whose methods it holds, then the directory client, and only then the media
  // rig, bus and configuration that these point into.
  FakeDirectory directory;
  config::Reader cfg;
  event::EventBus bus;
  media::testutil::MediaRig media;
  std::shared_ptr<dozize::client::Dozize> dz;
  std::unique_ptr<CorvexRPCHandler> handler;
  netrpc::Server server;
};

// A record holding the stream ID alone.
media::StreamInfo OnlyID(const std::string& id) {
  media::StreamInfo s;
  s.StreamID = id;
  return s;
}

// Pads to 40 hex digits: ID(1) is "0x", 32 zeros and "f0110001". The fixed width makes the text
// order equal the order of i, on which the concurrent test relies after sorting.
std::string ID(int i) { return fmt::format("0x{:040x}", 0xf0110000 + i); }

// Builds a directory channel whose total_peers and number of listed peers are set independently,
// so a test can see which of them became "Peers". The three times differ from each other, so a
// mix-up between them shows.
dproto::StreamInfoChannel Channel(const std::string& id, int32_t total, int listed,
                                  bool described) {
  dproto::StreamInfoChannel c;
  c.stream_id = id;
  c.session_id = "s-" + id;
  c.session_started_at = 1700000001;
  c.session_ended_at = 1700000002;
  c.last_published_at = 1700000003;
  c.total_peers = total;
  for (int i = 0; i < listed; i++) {
    dproto::Peer p;
    p.network_address = "/ip4/10.0.0.1/tcp/1";
    c.peers.push_back(p);
  }
  // Without a description the optional stays unset, which is not the same as a description with
  // empty texts: the unset one must leave local texts alone.
  if (described) {
    c.info = dproto::StreamDescription{};
    c.info->name = "name of " + id;
    c.info->short_description = "short";
    c.info->long_description = "long";
    c.info->cover_image = "http://cover";
  }
  c.Online = true;
  return c;
}

// The bytes of a directory's answer to a channel query. An empty vector still sets
// queried_channels, so the client receives an answer that knows no stream rather than no answer.
dproto::Bytes QueriedReply(std::vector<dproto::StreamInfoChannel> channels) {
  dproto::DozizeMessageServer m;
  m.queried_channels = dproto::StreamInfo{};
  m.queried_channels->channels = std::move(channels);
  return m.Marshal();
}

// The steps build on each other's stored list: ID(1) is added, its record is deleted, and the 100
// adds then start from an empty list.
TEST(CorvexFollow, AddRemoveAndTheLimitAgainstTheStore) {
  Rig rig(/*directory_on=*/false);
  {
    SCOPED_TRACE("add, then the same again");
    EXPECT_EQ(rig.Result("StreamFollowAdd", {{"stream_id", ID(1)}}),
              (nlohmann::json{{"ok", true}}));
    // A duplicate is not an error: it answers ok false and leaves a single entry.
    EXPECT_EQ(rig.Result("StreamFollowAdd", {{"stream_id", ID(1)}}),
              (nlohmann::json{{"ok", false}}));
    EXPECT_THAT(rig.StoredFollowed(), ElementsAre(ID(1)));
  }
  {
    SCOPED_TRACE("removing an ID not followed rewrites the list unchanged");
    // Deleting the record first makes its presence afterwards proof that the removal wrote, though
    // there was nothing to remove.
    ASSERT_TRUE(rig.media.wallet.db->Delete(DAO::GetStreamFollowedKey()));
    EXPECT_EQ(rig.Result("StreamFollowRemove", {{"stream_id", ID(2)}}),
              (nlohmann::json{{"ok", true}}));
    EXPECT_TRUE(rig.media.wallet.db->Get(DAO::GetStreamFollowedKey())) << "nothing was written";
    EXPECT_TRUE(rig.StoredFollowed().empty());
  }
  {
    SCOPED_TRACE("100 IDs, in the order added");
    for (int i = 0; i < 100; i++) {
      ASSERT_EQ(rig.Result("StreamFollowAdd", {{"stream_id", ID(i)}})["ok"], true) << i;
    }
    // The add over the limit fails with an error, unlike the duplicate's ok false, and the stored
    // 100 stay as they were.
    EXPECT_EQ(rig.ErrorText("StreamFollowAdd", {{"stream_id", ID(100)}}),
              "Max followed streams 100 reached");
    auto stored = rig.StoredFollowed();
    ASSERT_EQ(stored.size(), 100u);
    for (int i = 0; i < 100; i++) EXPECT_EQ(stored[i], ID(i));
  }
  {
    SCOPED_TRACE("removing one of 100 leaves 99, order kept");
    EXPECT_EQ(rig.Result("StreamFollowRemove", {{"stream_id", ID(50)}})["ok"], true);
    auto stored = rig.StoredFollowed();
    ASSERT_EQ(stored.size(), 99u);
    // Index 49 is untouched and ID(51) moves down from index 51 to 50, so the gap closes without
    // reordering.
    EXPECT_EQ(stored[49], ID(49));
    EXPECT_EQ(stored[50], ID(51));
    // With 99 stored there is room for one again, so ID(100), refused before, is now accepted.
    EXPECT_EQ(rig.Result("StreamFollowAdd", {{"stream_id", ID(100)}})["ok"], true);
  }
}

// Exercises the handler's mutex around reading and writing the list. 16 threads with 5 adds each
// give 80 distinct IDs, below the limit of 100, so no add may be refused.
TEST(CorvexFollow, ConcurrentAddsLoseNoID) {
  Rig rig(/*directory_on=*/false);
  constexpr int kThreads = 16, kEach = 5;
  {
    // The jthreads join when this scope closes, so the list is read only after the last add has
    // returned.
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; t++) {
      callers.emplace_back([&rig, t] {
        for (int i = 0; i < kEach; i++) {
          // t * kEach + i gives the threads separate ranges: thread 3 adds ID(15) to ID(19).
          EXPECT_EQ(rig.Result("StreamFollowAdd", {{"stream_id", ID(t * kEach + i)}})["ok"], true);
        }
      });
    }
  }
  auto stored = rig.StoredFollowed();
  // The threads' adds arrive in no fixed order, so the list is sorted before it is compared with
  // ID(0) to ID(79).
  std::sort(stored.begin(), stored.end());
  ASSERT_EQ(stored.size(), size_t{kThreads * kEach}) << "a read-change-write lost an update";
  for (int i = 0; i < kThreads * kEach; i++) EXPECT_EQ(stored[i], ID(i));
}

TEST(CorvexFollow, TheListOutlivesTheStore) {
  testkit::TempDir dir;
  auto db = wallet::testutil::OpenStore(dir.str());
  ASSERT_TRUE(db);
  {
    DAO dao(db.get());
    auto none = dao.GetStreamFollowed();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << "no record reads as an empty list";
    // Unsorted IDs with an empty one between them: the DAO has to keep order and empty entries,
    // since it neither sorts nor filters.
    ASSERT_TRUE(dao.SetStreamFollowed({ID(3), "", ID(1)}));
  }
  // LevelDB lets one opener at a time hold a directory, so the store is closed before it is opened
  // again. Reopening also makes sure the list comes from disk.
  db->Close();
  db = wallet::testutil::OpenStore(dir.str());
  DAO dao(db.get());
  auto got = dao.GetStreamFollowed();
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(ID(3), "", ID(1)));
  // The key is part of the stored format; under a changed key, lists already on disk would no
  // longer be found.
  EXPECT_EQ(S(DAO::GetStreamFollowedKey()), "/api/stream_followed");
  db->Close();
}

TEST(CorvexFollow, ARecordThatDoesNotDecodeIsReportedNotOverwritten) {
  Rig rig(/*directory_on=*/false);
  // The literal is split because "\x05ab" in one piece would be read as a single long hex escape.
  const std::string junk =
      "\x0a\x05"
      "ab";  // field 1 says 5 bytes, 2 follow
  ASSERT_TRUE(rig.media.wallet.db->Put(
      DAO::GetStreamFollowedKey(),
      std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size())));
  // Add and Remove must fail while reading, before they write. Treating the damaged record as an
  // empty list would replace it and lose what it held.
  for (const char* method : {"StreamFollowAdd", "StreamFollowRemove", "StreamFollowList"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(rig.ErrorText(method, {{"stream_id", ID(1)}}), "unexpected EOF");
  }
  EXPECT_EQ(S(*rig.media.wallet.db->Get(DAO::GetStreamFollowedKey())), junk);
}

TEST(CorvexStreams, FollowedAndOwnRecordsAreCompletedFromTheDirectory) {
  Rig rig;
  // The order of these two adds fixes both the order of IDs in the query and the order of the
  // entries.
  ASSERT_EQ(rig.Result("StreamFollowAdd", {{"stream_id", ID(1)}})["ok"], true);
  ASSERT_EQ(rig.Result("StreamFollowAdd", {{"stream_id", ID(2)}})["ok"], true);
  {
    SCOPED_TRACE("StreamFollowList");
    // The directory knows ID(2) twice (the first channel counts) and ID(9), which is not
    // followed; ID(1) it does not know.
    auto second = Channel(ID(2), 7, 2, true);
    // The duplicate differs only in its total, so "Peers" reads 7 if the first match is taken and
    // 99 if the later one is.
    second.total_peers = 99;
    rig.directory.Answer(Mode::kReply, QueriedReply({Channel(ID(9), 1, 1, true),
                                                     Channel(ID(2), 7, 2, true), second}));
    rig.DirectoryIdle();
    // The method takes a stream_id but does not use it; the answer covers the whole followed list.
    auto r = rig.Result("StreamFollowList", {{"stream_id", "ignored"}});
    auto req = rig.directory.NextRequest("follow list query");
    // Both IDs travel in one query. The client takes one exchange at a time, so a query per stream
    // could find it busy.
    EXPECT_THAT(req.query_channels, ElementsAre(ID(1), ID(2)));
    ASSERT_EQ(r["entries"].size(), 2u) << r.dump();
    // A followed stream the directory does not know keeps its entry, with the ID alone, while the
    // unrequested ID(9) adds none.
    EXPECT_EQ(r["entries"][0], StreamInfoJSON(OnlyID(ID(1)))) << "only the ID is known";
    const auto& e = r["entries"][1];
    EXPECT_EQ(e["StreamID"], ID(2));
    EXPECT_EQ(e["Name"], "name of " + ID(2));
    EXPECT_EQ(e["CoverImage"], "http://cover");
    EXPECT_EQ(e["Peers"], 7) << "the channel's total, not the listed peers";
    EXPECT_EQ(e["Online"], true);
    // Not among the values taken from a channel, so it keeps its local value even for an online
    // stream.
    EXPECT_EQ(e["Downloading"], false);
    EXPECT_EQ(e["SessionStartedAt"], 1700000001);
    EXPECT_EQ(e["SessionEndedAt"], 1700000002);
    EXPECT_EQ(e["LastPublishedAt"], 1700000003);
    EXPECT_EQ(r["ok"], true);
  }
  {
    SCOPED_TRACE("StreamGetInfo of the own stream");
    const std::string own = rig.media.ms->GetStreamID();
    ASSERT_EQ(rig.Result("StreamSetMyInfo", {{"name", "local name"}, {"cover_image", "c"}})["ok"],
              true);
    // A channel without a description keeps the local texts.
    rig.directory.Answer(Mode::kReply, QueriedReply({Channel(own, 3, 0, false)}));
    rig.DirectoryIdle();
    auto r = rig.Result("StreamGetInfo", {{"stream_id", own}});
    auto req = rig.directory.NextRequest("own stream query");
    EXPECT_THAT(req.query_channels, ElementsAre(own));
    EXPECT_EQ(r["stream_info"]["StreamID"], own);
    EXPECT_EQ(r["stream_info"]["Name"], "local name");
    EXPECT_EQ(r["stream_info"]["CoverImage"], "c");
    EXPECT_EQ(r["stream_info"]["Peers"], 3);
    EXPECT_EQ(r["stream_info"]["Online"], true) << "taken from the directory";
    // The directory's "Online" completed that one answer; the node's own record still reads
    // offline.
    EXPECT_EQ(rig.Result("StreamGetMyInfo")["stream_info"]["Online"], false)
        << "no broadcaster is publishing";
  }
  {
    SCOPED_TRACE("StreamGetInfo of a stream neither local nor known");
    rig.directory.Answer(Mode::kReply, QueriedReply({}));
    rig.DirectoryIdle();
    auto r = rig.Result("StreamGetInfo", {{"stream_id", ID(5)}});
    // An unknown stream is not an error: the answer is a record with the requested ID and defaults
    // elsewhere.
    EXPECT_EQ(r["stream_info"], StreamInfoJSON(OnlyID(ID(5))));
  }
}

TEST(CorvexStreams, DiscoverCountsTheListedPeersAndSearchesStarForNoKeyword) {
  Rig rig;
  dproto::DozizeMessageServer m;
  // Search results arrive in discover_channels, a different field from the queried_channels that
  // answers a lookup by ID.
  m.discover_channels = dproto::StreamInfo{};
  // The directory checks no text: a name that is not UTF-8 must still give an answer.
  auto odd = Channel(ID(5), 0, 0, true);
  // The byte 0xff cannot occur in UTF-8, and nlohmann's dump throws on such text by default. The
  // answer has to carry U+FFFD (ef bf bd) in its place.
  odd.info->name = "bad\xffname";
  m.discover_channels->channels = {Channel(ID(3), 40, 2, true), Channel(ID(4), 1, 0, false), odd};
  rig.directory.Answer(Mode::kReply, m.Marshal());
  rig.DirectoryIdle();
  auto r = rig.Result("DozizeDiscoverStreams", {{"keyword", ""}});
  EXPECT_EQ(rig.directory.NextRequest("search").discover_channels, "*");
  ASSERT_EQ(r["stream_info"].size(), 3u) << r.dump();
  EXPECT_EQ(r["stream_info"][2]["Name"], "bad\xef\xbf\xbdname") << "replaced, not refused";
  EXPECT_EQ(r["stream_info"][0]["StreamID"], ID(3));
  EXPECT_EQ(r["stream_info"][0]["Peers"], 2) << "the listed peers, not the total";
  EXPECT_EQ(r["stream_info"][0]["Name"], "name of " + ID(3));
  EXPECT_EQ(r["stream_info"][1]["Name"], "");
  EXPECT_EQ(r["stream_info"][1]["Online"], true);
  EXPECT_EQ(r["ok"], true);

  // The first exchange has to be over before the client takes another; otherwise this search might
  // not be sent and there would be no request to check.
  rig.DirectoryIdle();
  (void)rig.Result("DozizeDiscoverStreams", {{"keyword", "cats"}});
  EXPECT_EQ(rig.directory.NextRequest("search with a keyword").discover_channels, "cats");
}

TEST(CorvexStreams, WithoutADirectoryEveryStreamMethodAnswersWithLocalData) {
  Rig rig(/*directory_on=*/false);
  // Taken before the four calls, so the 10 s bound covers them together.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.Result("DozizeDiscoverStreams"),
            (nlohmann::json{{"stream_info", nlohmann::json::array()}, {"ok", true}}));
  EXPECT_EQ(rig.Result("StreamList"),
            (nlohmann::json{{"entries", nlohmann::json::array()}, {"ok", true}}));
  EXPECT_EQ(rig.Result("StreamFollowList"),
            (nlohmann::json{{"entries", nlohmann::json::array()}, {"ok", true}}));
  EXPECT_EQ(rig.Result("StreamGetInfo", {{"stream_id", ID(8)}})["stream_info"]["StreamID"], ID(8));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s)
      << "a switched-off directory was waited for";
}

// Runs one stream through its whole life without a directory: joined, listed, stopped but kept,
// then removed.
TEST(CorvexStreams, StartListStopAndTheEmptyIDErrors) {
  Rig rig(/*directory_on=*/false);
  for (const char* method : {"StreamGetInfo", "StreamStart"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(rig.ErrorText(method, {{"stream_id", ""}}), "Invalid StreamID: \"\"");
  }
  EXPECT_EQ(rig.Result("StreamStart", {{"stream_id", ID(6)}})["ok"], true);
  auto list = rig.Result("StreamList");
  ASSERT_EQ(list["entries"].size(), 1u) << list.dump();
  EXPECT_EQ(list["entries"][0]["StreamID"], ID(6));
  EXPECT_EQ(rig.Result("StreamStop", {{"stream_id", ID(6)}, {"remove", false}})["ok"], true);
  EXPECT_EQ(rig.Result("StreamList")["entries"].size(), 1u) << "stopped but not forgotten";
  // The stream is already stopped here; a second stop with remove set still succeeds and takes it
  // off the list.
  EXPECT_EQ(rig.Result("StreamStop", {{"stream_id", ID(6)}, {"remove", true}})["ok"], true);
  EXPECT_EQ(rig.Result("StreamList")["entries"].size(), 0u);
  EXPECT_EQ(rig.Result("StreamStop", {{"stream_id", ID(7)}, {"remove", true}})["ok"], true)
      << "stopping a stream never joined";
}

// The limits are inclusive: a name of 100 characters passes and one of 101 is refused. Each
// request sets a single field, so the message can only concern that one.
TEST(CorvexStreams, SetMyInfoChecksTheLengths) {
  Rig rig(/*directory_on=*/false);
  struct Case {
    const char* key;
    size_t limit;
    const char* error;
  };
  const Case cases[] = {
      {"name", 100, "Name must be no longer than 100 characters"},
      {"short_description", 100, "Short description must be no longer than 100 characters"},
      {"long_description", 500, "Description must be no longer than 500 characters"},
      {"cover_image", 500, "CoverImage url must be no longer than 500 characters"},
  };
  for (const char* method : {"StreamSetMyInfo", "StreamSetInfo"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + c.key);
      EXPECT_EQ(rig.Result(method, {{c.key, std::string(c.limit, 'x')}})["ok"], true);
      EXPECT_EQ(rig.ErrorText(method, {{c.key, std::string(c.limit + 1, 'x')}}), c.error);
    }
  }
  // The last call tried 501 characters and was refused, so the 500 accepted just before must still
  // be stored.
  EXPECT_EQ(rig.Result("StreamGetMyInfo")["stream_info"]["CoverImage"], std::string(500, 'x'));
}

// Chat rooms that record the calls and answer as the test sets them.
class RecordingRooms : public ChatRooms {
 public:
  // A default-constructed Error counts as ok, so joining succeeds until a test sets `fail`.
  corvex::Status Join(const std::string& id) override {
    calls.push_back("join " + id);
    return fail.ok() ? corvex::Status{} : Fail(fail);
  }
  void Leave(const std::string& id) override { calls.push_back("leave " + id); }
  std::vector<std::string> List() override { return rooms; }
  Expected<nlohmann::json> GetChat(const std::string& id, const std::string& start) override {
    // Recorded before the check, so refused calls appear in the list too.
    calls.push_back("get " + id + " " + start);
    if (id != "r1") return Fail(Error("Channel does not exist"));
    return nlohmann::json::array({{{"UUID", "u1"}, {"Body", "hi"}}});
  }
  corvex::Status SendChat(const std::string& id, const std::string& body) override {
    calls.push_back("send " + id + " " + body);
    // The length limit sits in this fake: an over-long body has to reach the rooms, and their
    // error has to come back unchanged.
    if (body.size() > 500) return Fail(Error("Text cannot be longger than 500 characters"));
    return {};
  }
  corvex::Status SetNickName(const std::string& nick) override {
    calls.push_back("nick " + nick);
    return nick == "ok_nick" ? corvex::Status{} : Fail(Error("nickname refused"));
  }
  std::string Name() override { return "ok_nick.QmX"; }

  Error fail;
  std::vector<std::string> rooms;
  // Kept in call order; List and Name do not record themselves.
  std::vector<std::string> calls;
};

TEST(CorvexChat, TheMethodsPassStraightToTheRoomsWithTheirOwnResultShapes) {
  RecordingRooms rooms;
  Rig rig(/*directory_on=*/false, &rooms);
  const nlohmann::json ok = {{"ok", true}};
  EXPECT_EQ(rig.Result("ChatList"),
            (nlohmann::json{{"Rooms", nlohmann::json::array()}, {"ok", true}}));
  EXPECT_EQ(rig.Result("ChatJoin", {{"channelID", "r1"}}), ok);
  rooms.rooms = {"r1"};
  EXPECT_EQ(rig.Result("ChatList"), (nlohmann::json{{"Rooms", {"r1"}}, {"ok", true}}));
  EXPECT_EQ(rig.Result("ChatGet", {{"channelID", "r1"}, {"start", "u0"}}),
            (nlohmann::json{{"results", {{{"UUID", "u1"}, {"Body", "hi"}}}}}))
      << "no \"ok\" in this result";
  EXPECT_EQ(rig.ErrorText("ChatGet", {{"channelID", "nope"}}), "Channel does not exist");
  EXPECT_EQ(rig.Result("ChatSend", {{"channelID", "r1"}, {"body", "hello"}}), ok);
  EXPECT_EQ(rig.ErrorText("ChatSend", {{"channelID", "r1"}, {"body", std::string(501, 'x')}}),
            "Text cannot be longger than 500 characters");
  EXPECT_EQ(rig.Result("ChatSetNickName", {{"nickname", "ok_nick"}}), ok);
  EXPECT_EQ(rig.ErrorText("ChatSetNickName", {{"nickname", "No"}}), "nickname refused");
  EXPECT_EQ(rig.Result("ChatGetName"), (nlohmann::json{{"name", "ok_nick.QmX"}}));
  EXPECT_EQ(rig.Result("ChatLeave", {{"channelID", "r1"}}), ok);
  // Set only now, so the earlier join of r1 succeeded and this one fails with the rooms' own text.
  rooms.fail = Error("subscribe refused");
  EXPECT_EQ(rig.ErrorText("ChatJoin", {{"channelID", "r2"}}), "subscribe refused");
  // "get nope " ends in a blank because the omitted start arrives as an empty string. The
  // 501-character body is listed as well, which shows that the handler did not stop it.
  EXPECT_EQ(rooms.calls,
            (std::vector<std::string>{"join r1", "get r1 u0", "get nope ", "send r1 hello",
                                      "send r1 " + std::string(501, 'x'), "nick ok_nick", "nick No",
                                      "leave r1", "join r2"}));
}

TEST(CorvexStatus, CopiesTheNodeStatusAndChatNeedsAChatServer) {
  Rig rig(/*directory_on=*/false);
  {
    // The scope releases G()'s lock before the call, because Status takes the same lock to copy
    // the node status.
    std::lock_guard lock(common::G());
    common::G().Status.Network.NetworkID = "QmStatusTest";
  }
  auto r = rig.Result("Status");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["status"]["Network"]["NetworkID"], "QmStatusTest");
  EXPECT_TRUE(r["status"]["Watch"]["Streams"].is_object());
  // This rig was built with a null chat server, so the chat methods are registered but answer with
  // ErrNoChat.
  EXPECT_EQ(rig.ErrorText("ChatList"), "Chat is not available");
}

// Checks the wiring: wallet methods answer under the same "corvex." prefix and through the same
// codec as the handler's own.
TEST(CorvexWallet, TheServiceCarriesTheWalletMethods) {
  Rig rig(/*directory_on=*/false);
  auto acc = rig.Result("WalletGetAccount");
  EXPECT_EQ(acc["ok"], true);
  EXPECT_EQ(acc["account"]["address"], rig.media.wallet.wallet->GetAddressStr());
  EXPECT_EQ(rig.Result("WalletExportKey", {{"password", ""}})["ok"], true);
  EXPECT_EQ(rig.ErrorText("WalletSend", {{"password", "x"}}), "Password doesn't match");
}

}  // namespace
}  // namespace corvex::relay::api
