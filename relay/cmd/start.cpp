#include "relay/cmd/start.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "chain/log/logger.h"
#include "chain/store/backend/ldb.h"
#include "chain/store/trie/trie_metrics.h"
#include "chain/vm/startup.h"
#include "chain/wallet/wallet.h"
#include "platform/config/flags.h"
#include "platform/config/reader.h"
#include "platform/console/interrupt.h"
#include "platform/libp2p/peer_id.h"
#include "platform/sync/context.h"
#include "platform/sync/task_group.h"
#include "relay/cmd/build_info.h"
#include "relay/cmd/components.h"
#include "relay/cmd/config.h"
#include "relay/cmd/identity_key.h"
#include "relay/common/global.h"
#include "relay/common/logger.h"
#include "relay/common/setup_log.h"
#include "relay/dozize/client/dozize.h"
#include "relay/event/event_bus.h"
#include "relay/media/media_server.h"
#include "relay/network/network.h"

namespace corvex::relay::cmd {

namespace {

// The store's LevelDB options: the database layer's floor of 16 MiB of cache and 16
// open files.
constexpr int kStoreCacheMiB = 16;
constexpr int kStoreHandles = 16;
constexpr auto kShutdownWait = std::chrono::seconds(5);

const common::Logger& Log() {
  static const common::Logger log("Cmd");
  return log;
}

const common::Logger& WalletLog() {
  static const common::Logger log("Wallet");
  return log;
}

void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

class Done {
 public:
  void Give() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

[[noreturn]] void runStart() {
  config::Reader& cfg = config::Global();
  // A thread the system refuses is logged here, once a while.
  sync::SetThreadRefusalReport([](const std::string& line) { Log().Error(line); });

  // 1. Banner.
  Print(Banner());

  // 2. The identity key, always in the configuration folder.
  loadOrCreateKey(cfg.GetString("path.config"));

  // 3. The root context.
  // (Not a structured binding: the shutdown task captures both.)
  auto root_and_cancel = sync::WithCancel(sync::Context::Background());
  const sync::Context root = root_and_cancel.first;
  const sync::CancelFunc cancel = root_and_cancel.second;

  // 4. The store.
  const auto ldb = std::filesystem::path(cfg.GetString("path.data")) / "ldb";
  // The database layer keeps reference counts in a store of their own, which nothing of
  // the relay node uses; it lives inside the store's folder.
  auto opened = backend::LDBDatabase::New(ldb.string(), (ldb / "refs").string(), kStoreCacheMiB,
                                          kStoreHandles);
  if (!opened) Log().Panic(opened.error().message());
  std::unique_ptr<backend::LDBDatabase> db = std::move(*opened);

  // 5. The wallet; its address is the stream ID.
  wallet::Wallet::Options wopts;
  wopts.fatal = [](const std::string& message) { WalletLog().Fatal(message); };
  auto w = std::make_unique<wallet::Wallet>(db.get(), wopts);
  const std::string streamID = w->GetAddressStr();
  Print("\nMy address: \33[1;92m" + streamID + "\33[0m\n\n\n");

  // 6. The peer ID.
  const std::string peerID =
      libp2p::PeerId::FromPublicKey(common::G().PrivKey->public_key()).ToString();

  // 7. Logging.
  if (auto st = common::SetupLog(streamID, peerID); !st) Log().Panic(st.error().message());

  // 8. The status's identities.
  {
    std::lock_guard lock(common::G());
    common::G().Status.Network.NetworkID = peerID;
    common::G().Status.Publish.StreamID = streamID;
  }

  // 9. The network.
  auto nw = network::NewNetwork(root, streamID);
  nw->Start();
  NetworkLive live(nw.get());

  // 10. The chat rooms.
  auto cs = NewChatRooms(root, nw, w.get(), db.get());

  // 11-14. The event bus, the metrics reporter and the directory client come before the
  // media server, which raises events on the bus from the moment it starts.
  event::SetService(event::NewEventBus());
  auto metrics = NewMetricsReporter(peerID, streamID, nw);
  auto directory = dozize::client::NewDozize(peerID, streamID, nw);
  auto ms = media::MediaServer::NewMediaServer(root, &live, w.get(), db.get());
  ms->Start();

  // 15. The API.
  auto api = StartAPI(root, ApiParts{cs.get(), ms.get(), db.get(), w.get()});

  // 16. The interrupt and the shutdown task.
  console::SubscribeInterrupt();
  Done done;
  sync::TaskGroup tasks;
  auto shutdown = tasks.Go([&](std::stop_token stop) {
    if (!console::WaitForInterrupt(stop)) return;
    cancel();
    ms->Stop();
    // The network's Stop waits for the overlay to wind down; the process ends after the
    // wait below whether or not it has (or whether or not a thread could be had for it).
    (void)tasks.Go([&] { nw->Stop(); });
    // The wait ends early only when the task group stops.
    auto [pause, end_pause] = sync::WithCancel(sync::Context::Background());
    std::stop_callback on_stop(stop, end_pause);
    sync::SleepFor(pause, kShutdownWait);
    done.Give();
  });
  if (!shutdown) Log().Fatalf("Failed to start: {}", shutdown.error());
  done.Wait();

  // The components keep running until the process ends; their tasks are not joined.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int Execute(int argc, char** argv) {
  config::Reader& cfg = config::Global();
  trie::RegisterMetrics();  // the chain library's trie metrics, listed from the start
  // The relay node links the older build of the contract machine without running it; its
  // tables are built at start all the same.
  vm::BuildStartUpValues(vm::MachineVariant::Relay);
  CLI::App root(RootHelp(), "flarn");
  // The persistent flags are valid after the command too ("start --config=DIR").
  root.fallthrough();
  config::BindFlag(root, "--config", "config path (default is current directory)", "path.config",
                   &cfg);
  config::BindFlag(root, "--data", "data path (default to config path)", "path.data", &cfg);
  config::BindFlag(root, "--address", "external address to use", "wallet.address", &cfg);
  auto* start = root.add_subcommand("start", "Start Flarn node");
  auto* version = root.add_subcommand("version", "Print version of current binary");

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return root.exit(e);
    Log().Fatal(e.what());
  }

  if (!start->parsed() && !version->parsed()) {
    Print(root.help());
    return 0;
  }
  Print(initConfig(cfg));
  if (version->parsed()) {
    Print(VersionText());
    return 0;
  }
  try {
    runStart();
  } catch (const log::PanicError&) {
    // The panic line is written; the program ends with a failure status.
    std::fflush(nullptr);
    return 2;
  }
}

}  // namespace corvex::relay::cmd
