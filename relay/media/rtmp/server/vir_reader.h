// VirReader: the publisher's side of a stream, the packet source that the stream task
// reads. It turns the publisher's audio (8), video (9) and data (15, 18) messages into
// packets with their FLV tag header attached, and drops every other message.
//
// StreamReadWriteCloser is what the reader needs of its connection; ServerConn is the one
// over an accepted connection (its chunk layer and command phase).
//
// Liveness: Alive is true while less than writeTimeout has passed since the start of the
// last Read; the registry's sweep closes a reader that is not.
//
// A message whose tag header does not parse (an empty audio or data body, a video body
// under 5 bytes) is dropped with a warning and reading goes on: it never reaches a writer,
// and never with another packet's header.
//
// Thread safety: Read on one task (the stream task); Close, Alive and Info from any task.
// Close makes a blocked Read fail.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error/error.h"
#include "platform/net/connection.h"
#include "relay/media/av/rw.h"
#include "relay/media/av/rw_baser.h"
#include "relay/media/flv/demuxer.h"
#include "relay/media/rtmp/conn.h"
#include "relay/media/rtmp/conn_server.h"

namespace corvex::relay::media::rtmp::server {

class StreamReadWriteCloser {
 public:
  struct Info {
    std::string app, name, url;
  };
  virtual ~StreamReadWriteCloser() = default;
  virtual void Close(const Error& err) = 0;
  virtual Info GetInfo() = 0;
  virtual Status Read(ChunkStream* cs) = 0;
  virtual Status Write(const ChunkStream& cs) = 0;
};

// An accepted connection (a TCP one, or a session replayed from memory) with its chunk
// layer and command side.
class ServerConn final : public StreamReadWriteCloser {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit ServerConn(std::shared_ptr<net::Connection> conn)
      : stream_(std::move(conn)), conn_(stream_.get(), kBufferSize), server_(&conn_) {}
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  rtmp::Conn& conn() { return conn_; }
  ConnServer& connServer() { return server_; }
  std::string RemoteAddr() const { return stream_->RemoteAddr(); }
  std::string LocalAddr() const { return stream_->LocalAddr(); }

  void Close(const Error& /*unused*/) override { stream_->Close(); }
  Info GetInfo() override {
    auto i = server_.GetInfo();
    return Info{i.app, i.name, i.url};
  }
  Status Read(ChunkStream* cs) override { return server_.Read(cs); }
  Status Write(const ChunkStream& cs) override { return server_.Write(cs); }

 private:
  std::shared_ptr<net::Connection> stream_;
  rtmp::Conn conn_;
  ConnServer server_;
};

// The stream key of an RTMP URL: its path without the leading '/' characters; nullopt when
// the text is no URL ("scheme://authority[/path]").
std::optional<std::string> KeyOfURL(const std::string& url);

class VirReader final : public av::ReadCloser {
 public:
  static constexpr auto writeTimeout = std::chrono::seconds(10);

  // *conn stays open until Close.
  explicit VirReader(std::shared_ptr<StreamReadWriteCloser> conn);
  VirReader(const VirReader&) = delete;
  VirReader& operator=(const VirReader&) = delete;

  bool Alive() override { return base_.Alive(); }
  void Close(const Error& err) override;
  av::Info Info() override;
  Status Read(av::Packet& p) override;

  uint32_t BaseTimeStamp() const { return base_.BaseTimeStamp(); }
  void CalcBaseTimestamp() { base_.CalcBaseTimestamp(); }
  void RecTimeStamp(uint32_t ts, uint32_t type_id) { base_.RecTimeStamp(ts, type_id); }
  void SetPreTime() { base_.SetPreTime(); }

  const std::string Uid;

 private:
  av::RWBaser base_;
  flv::Demuxer demuxer_;
  std::shared_ptr<StreamReadWriteCloser> conn_;
  std::mutex info_mu_;
  std::optional<av::Info> info_;  // made on first use
};

}  // namespace corvex::relay::media::rtmp::server
