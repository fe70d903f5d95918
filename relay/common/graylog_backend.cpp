/*
 * Builds GELF messages and hands them to a UDP sender, and keeps the one backend that the process
 * shares. NewGraylogBackend dials first, so a backend it returns holds a working sender. Write
 * takes the current time and passes the text through Message, which does the trimming, splitting
 * and escaping and touches no shared state. GL and SetGL go through one atomic pointer, so neither
 * needs a lock.
 */
#include "relay/common/graylog_backend.h"

#include <atomic>

#include "relay/common/json_string.h"

namespace corvex::relay::common {

namespace {

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Only the view shrinks; the bytes stay the caller's. A text of nothing but white space ends up
// empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Loading copies the shared pointer, so a caller of GL keeps its backend alive even when SetGL
// replaces it meanwhile.
std::atomic<std::shared_ptr<const GraylogBackend>>& TheGL() {
  static auto* gl = new std::atomic<std::shared_ptr<const GraylogBackend>>();
  return *gl;
}

}  // namespace

GraylogBackend::GraylogBackend(std::unique_ptr<gelf::UdpWriter> sender, std::string stream_id,
                               std::string peer_id)
    : StreamID(std::move(stream_id)), PeerID(std::move(peer_id)), sender_(std::move(sender)) {}

std::string GraylogBackend::Message(std::string_view text,
                                    std::chrono::system_clock::time_point now) const {
  std::string_view full = Trim(text);
  size_t nl = full.find('\n');
  // For "a\nb" nl is 1 and the short message is "a"; without a line feed nl is npos and substr
  // takes the whole text.
  std::string_view short_message = full.substr(0, nl);
  std::string out;
  // An estimate to avoid regrowth: escapes can make the text longer, and the string then grows as
  // usual.
  out.reserve(160 + short_message.size() + (nl == std::string_view::npos ? 0 : full.size()));
  out += "{\"version\":\"1.1\",\"host\":";
  AppendJSONString(&out, StreamID);
  out += ",\"short_message\":";
  AppendJSONString(&out, short_message);
  if (nl != std::string_view::npos) {
    out += ",\"full_message\":";
    AppendJSONString(&out, full);
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  out += ",\"timestamp\":" + std::to_string(secs);
  out += ",\"level\":6,\"facility\":\"flarn\",\"PeerID\":";
  AppendJSONString(&out, PeerID);
  out += ",\"StreamID\":";
  AppendJSONString(&out, StreamID);
  out += '}';
  return out;
}

corvex::Status GraylogBackend::Write(std::string_view text) const {
  return sender_->WriteMessage(Message(text, std::chrono::system_clock::now()));
}

Expected<std::shared_ptr<GraylogBackend>> NewGraylogBackend(std::string_view address,
                                                            std::string stream_id,
                                                            std::string peer_id) {
  auto sender = gelf::UdpWriter::Dial(address);
  if (!sender) return Fail(sender.error());
  return std::make_shared<GraylogBackend>(std::move(*sender), std::move(stream_id),
                                          std::move(peer_id));
}

std::shared_ptr<const GraylogBackend> GL() { return TheGL().load(); }
void SetGL(std::shared_ptr<const GraylogBackend> backend) { TheGL().store(std::move(backend)); }

}  // namespace corvex::relay::common
