// HandshakeHandler: the worker's registration state with the video API service and the
// registration call, which signs the service's challenge token with the node key.
//
// A registration sends the worker's status ("available", or "busy" with the job and its
// progress). When the reply carries a token, the token is signed EIP-191 style (the byte
// 0x19, "Ethereum Signed Message:\n", the token's length in decimal, the token; Keccak-256;
// secp256k1, V as 0 or 1) and a second registration carries the signature as 130
// upper-case hex digits. Neither the token nor the signature is logged. While the worker
// is disabled, a registration sends nothing and returns an empty reply.
//
// Thread safety: every method may be called from any thread; WorkerStatus and Disabled
// are kept under the handler's lock, held for the access only (never across a call).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "chain/crypto/keys/keys.h"
#include "platform/error/error.h"
#include "platform/sync/context.h"
#include "worker/kessik/client/client.h"

namespace corvex::worker::kessik::handshake {

inline constexpr char kWorkerAvailable[] = "available";
inline constexpr char kWorkerBusy[] = "busy";

// 0x19 || "Ethereum Signed Message:\n" || decimal length || token
std::string PersonalMessage(std::string_view token);
// The 65-byte signature R || S || V (V 0 or 1) of the message's Keccak-256, as 130
// upper-case hex digits.
Expected<std::string> SignToken(const crypto::PrivateKey& key, std::string_view token);

class HandshakeHandler {
 public:
  // `client` must remain live while this handler is in use.
  HandshakeHandler(crypto::PrivateKey key, const client::KvarnClient* client);
  HandshakeHandler(const HandshakeHandler&) = delete;
  HandshakeHandler& operator=(const HandshakeHandler&) = delete;

  // "0x" and the 40 mixed-case hex digits of the EIP-55 form of the key's address.
  const std::string& GetAddress() const { return address_; }

  std::string WorkerStatus() const;
  void SetWorkerStatus(std::string status);
  bool Disabled() const;
  void SetDisabled(bool disabled);

  client::CallResult RegisterWithCorvexVideoAPI(const std::string& status,
                                                const std::string& job_id, double progress,
                                                const sync::Context& ctx = {}) const;

  // An empty stub: no keys, no error. Nothing calls it.
  client::DRMKeyResponse GetDRMKey() const { return {}; }

 private:
  const crypto::PrivateKey key_;
  const client::KvarnClient* const client_;
  const std::string address_;

  mutable std::mutex mu_;
  std::string worker_status_ = kWorkerAvailable;
  bool disabled_ = false;
};

}  // namespace corvex::worker::kessik::handshake
