/*
 * Registers the worker with the backend in up to two calls. The first sends the address with a
 * status, or with the job's progress when busy; if the reply brings a token, the token is signed
 * with the worker's key and sent back in a second call. The stored status and the disabled flag
 * are shared between threads under one mutex, which is not held during the calls.
 */
#include "worker/kessik/handshake/handshake.h"

#include "chain/common/hex.h"
#include "chain/log/logger.h"
#include "platform/text/hex.h"
#include "worker/kessik/client/bodies.h"

namespace corvex::worker::kessik::handshake {
namespace {

const log::Entry& Log() {
  static const log::Entry entry = log::Standard();
  return entry;
}

}  // namespace

std::string PersonalMessage(std::string_view token) {
  // The byte stands apart from the text because "\x19E" in one literal would take the E as a
  // further hex digit.
  std::string msg(1, '\x19');
  msg += "Ethereum Signed Message:\n";
  // The length is in bytes, written in decimal: the token "abc" adds "3abc".
  msg += std::to_string(token.size());
  msg += token;
  return msg;
}

Expected<std::string> SignToken(const crypto::PrivateKey& key, std::string_view token) {
  const std::string msg = PersonalMessage(token);
  auto sig = key.Sign(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  if (!sig) return Fail(sig.error());
  std::string hex;
  text::AppendHex(hex, sig->ToBytes(), /*upper=*/true);
  return hex;
}

// The address is derived from the member key_, as the parameter has been moved from by then.
HandshakeHandler::HandshakeHandler(crypto::PrivateKey key, const client::KvarnClient* client)
    : key_(std::move(key)), client_(client), address_(key_.PublicKey().Address().Hex()) {}

std::string HandshakeHandler::WorkerStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return worker_status_;
}
void HandshakeHandler::SetWorkerStatus(std::string status) {
  std::lock_guard<std::mutex> lock(mu_);
  worker_status_ = std::move(status);
}
bool HandshakeHandler::Disabled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return disabled_;
}
void HandshakeHandler::SetDisabled(bool disabled) {
  std::lock_guard<std::mutex> lock(mu_);
  disabled_ = disabled;
}

client::CallResult HandshakeHandler::RegisterWithCorvexVideoAPI(const std::string& status,
                                                                const std::string& job_id,
                                                                double progress,
                                                                const sync::Context& ctx) const {
  if (Disabled()) return {};
  const std::string body = status == kWorkerBusy
                               ? client::BusyRegistrationBody(address_, job_id, progress)
                               : client::StatusRegistrationBody(address_, status);
  auto first = client_->KvarnBackendRegisterAPI(body, ctx);
  if (first.err || first.reply.Token.empty()) return first;

  auto sig = SignToken(key_, first.reply.Token);
  if (!sig) {
    Log().Warnf("failed to sign token: {}", sig.error().message());
    return {first.reply, sig.error()};
  }
  Log().Info("signed the registration token");
  // The signed body carries the stored status as it is now, not the status argument.
  return client_->KvarnBackendRegisterAPI(
      client::SignedRegistrationBody(address_, *sig, WorkerStatus(), first.reply.Token), ctx);
}

}  // namespace corvex::worker::kessik::handshake
