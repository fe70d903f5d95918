/*
 * Turns a publisher's RTMP messages into media packets and works out the stream key from the
 * connection's URL. Read runs a loop that skips non-media messages and those the demuxer rejects,
 * and leaves only with a good packet or a connection error. Info is built once from the connection
 * and then served from a copy under its own lock, so other tasks can ask for it while Read is
 * blocked.
 */
#include "relay/media/rtmp/server/vir_reader.h"

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "relay/media/rtmp/log.h"
#include "relay/media/rtmp/uid/uid.h"

namespace corvex::relay::media::rtmp::server {

std::optional<std::string> KeyOfURL(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  for (size_t i = 0; i < sep; i++) {
    char c = url[i];
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    if (!ok || (i == 0 && !std::isalpha(static_cast<unsigned char>(c)))) return std::nullopt;
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ' ') return std::nullopt;
  }
  size_t path = url.find('/', sep + 3);
  if (path == std::string::npos) return std::string();
  std::string p = url.substr(path);
  if (size_t q = p.find_first_of("?#"); q != std::string::npos) p.resize(q);
  size_t first = p.find_first_not_of('/');
  return first == std::string::npos ? std::string() : p.substr(first);
}

VirReader::VirReader(std::shared_ptr<StreamReadWriteCloser> conn)
    : Uid(uid::NewId()), base_(writeTimeout), conn_(std::move(conn)) {}

// The first call fixes the answer for the reader's lifetime, so it should come only when the
// connection already knows its URL and name.
av::Info VirReader::Info() {
  std::lock_guard lock(info_mu_);
  if (!info_) {
    auto ci = conn_->GetInfo();
    av::Info info;
    info.URL = ci.url;
    info.UID = Uid;
    info.Inter = false;
    if (auto key = KeyOfURL(ci.url)) {
      info.Key = *key;
    } else {
      Log(log::Level::kWarn, fmt::format("rtmp: url {:?} does not parse", ci.url));
      // The key the URL would have named: the application and the stream name.
      info.Key = ci.app + "/" + ci.name;
    }
    info_ = info;
  }
  return *info_;
}

void VirReader::Close(const Error& err) {
  Log(log::Level::kDebug, "publisher " + Info().String() + "closed: " + err.message());
  conn_->Close(err);
}

Status VirReader::Read(av::Packet& p) {
  // Set once per call and not per message, so a peer that sends nothing but skipped messages still
  // ages past writeTimeout.
  base_.SetPreTime();
  for (;;) {
    ChunkStream cs;
    try {
      if (auto s = conn_->Read(&cs); !s) return s;
      const bool audio = cs.TypeID == kMsgAudio;
      const bool video = cs.TypeID == kMsgVideo;
      const bool meta = cs.TypeID == kMsgDataAmf0 || cs.TypeID == kMsgDataAmf3;
      if (!audio && !video && !meta) continue;
      // Built afresh for each message and moved into p only on success, so p is untouched by a
      // dropped message and carries no earlier header.
      av::Packet np;
      np.IsAudio = audio;
      np.IsVideo = video;
      np.IsMetadata = meta;
      np.StreamID = cs.StreamID;
      np.TimeStamp = cs.Timestamp;
      // Length is the declared size; the smaller of the two keeps the view inside the bytes
      // actually held.
      auto body = cs.Data.span().first(std::min<size_t>(cs.Length, cs.Data.size()));
      // The payload is handed on as it was received: its buffer is shared, not copied.
      np.Data = av::SharedBytes::Keep(cs.Data.Owner(), body);
      if (auto s = demuxer_.DemuxH(np); !s) {
        LogLimited(log::Level::kWarn, "rtmp dropped message",
                   fmt::format("rtmp: dropped a message of type {} at {} ms: {}", cs.TypeID,
                               cs.Timestamp, s.error().message()));
        continue;
      }
      p = std::move(np);
      return {};
    } catch (const std::exception& e) {
      // The message is lost, the connection is not: the next read goes on.
      LogLimited(log::Level::kWarn, "rtmp read packet",
                 std::string("rtmp read packet panic: ") + e.what());
    }
  }
}

}  // namespace corvex::relay::media::rtmp::server
