// KessikHooks: the transcode worker's part of the worker shell's node: the video API
// client, the job state (Encoder), the registration state (HandshakeHandler) with its
// registration loop, and the "kessik" JSON-RPC service.
//
// Built by NewNode from the node key and the configuration: the six url.* keys, data.path,
// listener.port, ffmpeg.path and ffprobe.path are read once, there. Start starts the
// registration loop; it does not follow the node's context and runs until the hooks go,
// which cancels a job still running (its encoder is killed) so that the program can end.
//
// Thread safety: as NodeHooks (node_hooks.h); the parts guard their own state.
#pragma once

#include <chrono>
#include <memory>

#include "shell/node_hooks.h"
#include "worker/kessik/client/client.h"
#include "worker/kessik/encoder/encoder.h"
#include "worker/kessik/handshake/handshake.h"
#include "worker/kessik/handshake/loop.h"
#include "worker/kessik/rpc/service.h"

namespace corvex::worker::kessik::node {

class KessikHooks : public shell::NodeHooks {
 public:
  KessikHooks(const shell::NodeSetup& setup, std::chrono::milliseconds interval);
  ~KessikHooks() override;

  Status RegisterServices(netrpc::Server* server) override;
  Status Start(const sync::Context& ctx) override;

  handshake::HandshakeHandler& handler() { return handler_; }
  encoder::Encoder& encoder() { return encoder_; }

 private:
  client::KvarnClient client_;
  encoder::Encoder encoder_;
  handshake::HandshakeHandler handler_;
  rpc::KessikRPCService service_;
  handshake::RegistrationLoop loop_;  // last: goes first, with its jobs
};

// The program's hooks factory, registering every `interval`.
shell::NodeHooksFactory KessikHooksFactory(
    std::chrono::milliseconds interval =
        std::chrono::seconds(handshake::KvarnHandShakingIntervalSecond));

}  // namespace corvex::worker::kessik::node
