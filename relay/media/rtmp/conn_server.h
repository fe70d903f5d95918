// ConnServer: the server side of the RTMP command exchange on one connection.
//
// ReadMsg runs the command phase: it answers connect, createStream, publish and play,
// ignores FCPublish, releaseStream, FCUnpublish and deleteStream and every other command,
// and drops non-command messages, until publish or play has been answered. Afterwards the
// object serves the media messages through Read.
//
// Thread safety: one thread at a time; Close may be called from any thread. *conn must
// outlive the ConnServer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "relay/media/amf/decoder.h"
#include "relay/media/amf/encoder.h"
#include "relay/media/rtmp/conn.h"

namespace corvex::relay::media::rtmp {

extern const Error ErrReq;  // "req error"

inline constexpr const char* cmdConnect = "connect";
inline constexpr const char* cmdCreateStream = "createStream";
inline constexpr const char* cmdPublish = "publish";
inline constexpr const char* cmdPlay = "play";
inline constexpr const char* cmdFcpublish = "FCPublish";
inline constexpr const char* cmdReleaseStream = "releaseStream";
inline constexpr const char* cmdFCUnpublish = "FCUnpublish";
inline constexpr const char* cmdDeleteStream = "deleteStream";

// The properties of the connect command object.
struct ConnectInfo {
  std::string App;         // "app"
  std::string Flashver;    // "flashVer"
  std::string SwfUrl;      // "swfUrl"
  std::string TcUrl;       // "tcUrl"
  bool Fpad = false;       // "fpad"
  int AudioCodecs = 0;     // "audioCodecs"
  int VideoCodecs = 0;     // "videoCodecs"
  int VideoFunction = 0;   // "videoFunction"
  std::string PageUrl;     // "pageUrl"
  int ObjectEncoding = 0;  // "objectEncoding"
};

struct PublishInfo {
  std::string Name;  // stream name of publish or play
  std::string Type;  // publishing type of publish, such as "live"
};

class ConnServer {
 public:
  // The command phase as a whole has this deadline, however the client spreads its
  // messages over it: one that sends a command every few seconds cannot stretch it.
  static constexpr auto kCommandPhaseTimeout = std::chrono::seconds(5);

  explicit ConnServer(Conn* conn);
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // The command phase; ok once publish or play has been answered within
  // kCommandPhaseTimeout, else the first failure (a deadline passed included). The
  // connection's deadline is cleared when the phase ends.
  Status ReadMsg();
  // The next message of the connection.
  Status Read(ChunkStream* cs) { return conn_->Read(cs); }
  struct Info {
    std::string app, name, url;
  };
  Info GetInfo() const;
  void Close(const Error& /*unused*/ = {}) { conn_->Close(); }
  // Data messages lose a leading "@setDataFrame"; written unflushed.
  Status Write(ChunkStream cs);
  Status Flush() { return conn_->Flush(); }
  bool IsPublisher() const { return isPublisher; }

  bool done = false;
  int64_t streamID = 1;
  bool isPublisher = false;
  int64_t transactionID = 0;
  ConnectInfo ConnInfo;
  rtmp::PublishInfo PublishInfo;

 private:
  Status handleCmdMsg(const ChunkStream& cs);
  Status connect(const std::vector<amf::Value>& vs);
  Status connectResp(const ChunkStream& cur);
  Status createStream(const std::vector<amf::Value>& vs);
  Status publishOrPlay(const std::vector<amf::Value>& vs);
  Status publishResp(const ChunkStream& cur);
  Status playResp(const ChunkStream& cur);
  Status writeMsg(uint32_t csid, uint32_t streamID, const std::vector<amf::Value>& values);

  Conn* conn_;
  amf::Decoder decoder_;
  amf::Encoder encoder_;
  std::vector<uint8_t> bytesw_;
};

}  // namespace corvex::relay::media::rtmp
