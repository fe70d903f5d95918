/*
 * Turns the AMF command messages of a new RTMP session into stored session state and replies.
 * ReadMsg pulls messages from Conn and hands the commands to handleCmdMsg, which decodes the whole
 * payload and picks a handler by its first value. The parsing methods save what they find in
 * ConnInfo, PublishInfo and transactionID, and the reply methods read those fields back, so
 * parsing has to come first. Replies share writeMsg, which encodes into one reused buffer and
 * flushes, taking along whatever Conn already had queued. Once publish or play is answered,
 * outgoing messages go through Write.
 */
#include "relay/media/rtmp/conn_server.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "relay/media/amf/metadata.h"
#include "relay/media/rtmp/log.h"

namespace corvex::relay::media::rtmp {

using amf::Object;
using amf::Value;

// Returned by connect when a number among its arguments does not truncate to 1.
const Error ErrReq("req error");

namespace {

// A number's integer part; values outside the 64-bit range (and NaN) saturate rather than
// overflow.
int64_t Trunc(double d) {
  // NaN compares false with both bounds below and would reach the cast, whose result is undefined
  // for it.
  if (std::isnan(d)) return 0;
  // 2^63 is about 9.223e18, so a double that passes both bounds fits int64_t; the narrow band
  // between 9.2e18 and 2^63 saturates early.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

Value StatusInfo(const char* code, const char* description) {
  return Value(Object{{"level", "status"}, {"code", code}, {"description", description}});
}

}  // namespace

ConnServer::ConnServer(Conn* conn) : conn_(conn) {}

Status ConnServer::ReadMsg() {
  // Set once, before the loop, so that the messages share one deadline instead of each renewing
  // it.
  conn_->SetDeadline(Clock::now() + kCommandPhaseTimeout);
  Status st;
  ChunkStream cs;
  while (!done && st) {
    st = conn_->Read(&cs);
    // Other types are dropped here, but Conn::Read has already applied a Set Chunk Size or Window
    // Acknowledgement Size before returning it.
    if (st && (cs.TypeID == kMsgCommandAmf0 || cs.TypeID == kMsgCommandAmf3)) {
      st = handleCmdMsg(cs);
    }
  }
  // Reached on failure as well as success, since the loop ends through its condition and not by
  // returning.
  conn_->SetDeadline(std::nullopt);
  return st;
}

Status ConnServer::handleCmdMsg(const ChunkStream& cs) {
  std::span<const uint8_t> payload = cs.Data.span().first(cs.Length);
  if (cs.TypeID == kMsgCommandAmf3) {
    if (payload.empty()) return {};
    // A type 17 payload has one byte ahead of its values; the rest is decoded as AMF0, just like
    // type 20.
    payload = payload.subspan(1);
  }
  amf::Reader r(payload);
  auto batch = decoder_.DecodeBatch(r, amf::kAmf0);
  // The batch decodes until its input runs out, so end of input is the normal result; a value cut
  // off in the middle gives a different error and ends the phase.
  if (!(batch.error == amf::kErrEof)) return Fail(batch.error);
  const auto& vs = batch.values;
  // Without a leading string there is no command name; the message is ignored and the phase goes
  // on.
  if (vs.empty() || !vs[0].IsString()) return {};
  const std::string& name = vs[0].AsString();
  if (name == cmdConnect) {
    if (auto s = connect(vs); !s) return s;
    return connectResp(cs);
  }
  if (name == cmdCreateStream) {
    if (auto s = createStream(vs); !s) return s;
    // The reply goes out on the request's chunk stream and message stream, and repeats its
    // transaction id so the client can match the two.
    return writeMsg(cs.CSID, cs.StreamID,
                    {Value("_result"), Value(transactionID), Value(), Value(streamID)});
  }
  if (name == cmdPublish) {
    if (auto s = publishOrPlay(vs); !s) return s;
    if (auto s = publishResp(cs); !s) return s;
    // Set after the reply has been flushed, because ReadMsg leaves its loop on it; if the reply
    // fails, both flags keep their values.
    done = true;
    isPublisher = true;
    Log(log::Level::kDebug, "handle publish req done");
    return {};
  }
  if (name == cmdPlay) {
    if (auto s = publishOrPlay(vs); !s) return s;
    if (auto s = playResp(cs); !s) return s;
    done = true;
    isPublisher = false;
    Log(log::Level::kDebug, "handle play req done");
    return {};
  }
  if (name == cmdFcpublish || name == cmdReleaseStream || name == cmdFCUnpublish ||
      name == cmdDeleteStream) {
    return {};
  }
  Log(log::Level::kDebug, "no support command=" + name);
  return {};
}

// Goes by the kind of each value after the name, not by its position, so objects and numbers may
// come in any order. Without a number, transactionID stays as it was.
Status ConnServer::connect(const std::vector<Value>& vs) {
  for (size_t i = 1; i < vs.size(); i++) {
    const Value& v = vs[i];
    if (v.IsObject()) {
      // A property of an unexpected kind is passed over; it cannot affect more than this
      // connection either way.
      const Object& o = v.AsObject();
      // A key that is absent or not a string leaves the field with its earlier value.
      auto str = [&](const char* key, std::string& field) {
        auto it = o.find(key);
        if (it != o.end() && it->second.IsString()) field = it->second.AsString();
      };
      str("app", ConnInfo.App);
      str("flashVer", ConnInfo.Flashver);
      str("tcUrl", ConnInfo.TcUrl);
      auto it = o.find("objectEncoding");
      if (it != o.end() && it->second.IsNumber()) {
        // Clamped before narrowing to int: 1e12, for example, becomes 2147483647.
        ConnInfo.ObjectEncoding = static_cast<int>(
            std::clamp<int64_t>(Trunc(it->second.AsNumber()), INT32_MIN, INT32_MAX));
      }
    } else if (v.IsNumber()) {
      // The fraction is cut off before the test, so 1.5 passes while 0 and 2 fail. Failing here
      // comes before connectResp has queued anything.
      if (Trunc(v.AsNumber()) != 1) return Fail(ErrReq);
      transactionID = 1;
    }
  }
  return {};
}

// Conn::Write adopts the size in the Set Chunk Size message as it queues it, so the reply that
// follows is already cut into chunks of up to 1024 bytes.
Status ConnServer::connectResp(const ChunkStream& cur) {
  // The control messages leave together with the reply's flush.
  (void)conn_->Write(NewWindowAckSize(2500000));
  (void)conn_->Write(NewSetPeerBandwidth(2500000));
  (void)conn_->Write(NewSetChunkSize(1024));
  Object props{{"fmsVer", "FMS/3,0,1,123"}, {"capabilities", Value::Word(31)}};
  Object info{{"level", "status"},
              {"code", "NetConnection.Connect.Success"},
              {"description", "Connection succeeded."},
              {"objectEncoding", Value::Word(ConnInfo.ObjectEncoding)}};
  return writeMsg(cur.CSID, cur.StreamID,
                  {Value("_result"), Value::Word(transactionID), Value(props), Value(info)});
}

// If there are several numbers, the last one becomes the transaction id.
Status ConnServer::createStream(const std::vector<Value>& vs) {
  for (size_t i = 1; i < vs.size(); i++) {
    if (vs[i].IsNumber()) transactionID = Trunc(vs[i].AsNumber());
  }
  return {};
}

// Strings count by position: in "publish", 5, null, "abc", "live" the name is at index 3 and the
// type at index 4. Values of another kind there leave the field unchanged.
Status ConnServer::publishOrPlay(const std::vector<Value>& vs) {
  for (size_t i = 1; i < vs.size(); i++) {
    const Value& v = vs[i];
    if (v.IsNumber()) {
      transactionID = Trunc(v.AsNumber());
    } else if (v.IsString()) {
      if (i == 3) PublishInfo.Name = v.AsString();
      if (i == 4) PublishInfo.Type = v.AsString();
    }
  }
  return {};
}

// Status messages carry transaction id 0, not the id of the command they answer.
Status ConnServer::publishResp(const ChunkStream& cur) {
  return writeMsg(cur.CSID, cur.StreamID,
                  {Value("onStatus"), Value::Word(0), Value(),
                   StatusInfo("NetStream.Publish.Start", "Start publising.")});
}

// The two user control events are queued unflushed and leave with the first status; each status is
// then flushed by writeMsg.
Status ConnServer::playResp(const ChunkStream& cur) {
  (void)conn_->SetRecorded();
  (void)conn_->SetBegin();
  const std::pair<const char*, const char*> statuses[] = {
      {"NetStream.Play.Reset", "Playing and resetting stream."},
      {"NetStream.Play.Start", "Started playing stream."},
      {"NetStream.Data.Start", "Started playing stream."},
      {"NetStream.Play.PublishNotify", "Started playing notify."},
  };
  for (const auto& [code, description] : statuses) {
    if (auto s =
            writeMsg(cur.CSID, cur.StreamID,
                     {Value("onStatus"), Value::Word(0), Value(), StatusInfo(code, description)});
        !s) {
      return s;
    }
  }
  return conn_->Flush();
}

// An encoding failure returns before this message reaches the connection, so no partial command is
// queued.
Status ConnServer::writeMsg(uint32_t csid, uint32_t stream_id, const std::vector<Value>& values) {
  bytesw_.clear();
  for (const auto& v : values) {
    if (auto n = encoder_.Encode(bytesw_, v, amf::kAmf0); !n) return Fail(n.error());
  }
  ChunkStream cs;
  cs.Format = 0;
  cs.CSID = csid;
  cs.Timestamp = 0;
  cs.TypeID = kMsgCommandAmf0;
  cs.StreamID = stream_id;
  cs.Length = static_cast<uint32_t>(bytesw_.size());
  cs.Data = Payload::FromBytes(bytesw_);
  (void)conn_->Write(cs);
  return conn_->Flush();
}

ConnServer::Info ConnServer::GetInfo() const {
  return Info{ConnInfo.App, PublishInfo.Name, ConnInfo.TcUrl + "/" + PublishInfo.Name};
}

// Takes its own copy of the message struct, so replacing payload and length leaves the caller's
// fields alone.
Status ConnServer::Write(ChunkStream cs) {
  if (cs.TypeID == kMsgDataAmf0 || cs.TypeID == kMsgDataAmf3) {
    auto p = amf::MetaDataReform(cs.Data.span().first(cs.Length), amf::kMetaDataStrip);
    if (!p) return Fail(p.error());
    cs.Data = Payload::FromBytes(*p);
    // Length must follow the new payload: Conn::Write refuses a Length greater than the data it
    // holds.
    cs.Length = static_cast<uint32_t>(p->size());
  }
  return conn_->Write(cs);
}

}  // namespace corvex::relay::media::rtmp
