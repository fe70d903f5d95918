#include "chain/node/cmds/start.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "chain/common/hex.h"
#include "chain/config/node_defaults.h"
#include "chain/log/logger.h"
#include "chain/node/assembly/node.h"
#include "chain/node/cmds/initial_peers.h"
#include "chain/p2p/messenger/messenger.h"
#include "chain/rpc/service/version.h"
#include "chain/store/backend/ldb.h"
#include "chain/store/trie/trie_metrics.h"
#include "chain/vm/startup.h"
#include "chain/wallet/wallet.h"
#include "platform/config/reader.h"
#include "platform/console/console.h"
#include "platform/console/interrupt.h"
#include "platform/sync/task_group.h"
#include "shell/banners.h"
#include "shell/key.h"
#include "shell/memory.h"
#include "shell/query.h"

namespace corvex::node::cmds {

namespace {

void Print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// A one-shot event that any number of threads may give; the first one counts.
class ShutdownSignal {
 public:
  void Give() {
    std::lock_guard<std::mutex> lock(mu_);
    given_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return given_; });
  }
  // Waits up to d; true when given meanwhile.
  bool WaitFor(std::chrono::seconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [&] { return given_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool given_ = false;
};

std::string DefaultConfigDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    Print("$HOME is not defined\n");
    std::exit(1);
  }
  return (std::filesystem::path(home) / ".nimbarnode").string();
}

std::shared_ptr<p2p::Network> NewMessenger(const crypto::PrivateKey& key,
                                           const std::vector<std::string>& peers, int port,
                                           const std::string& config_dir) {
  auto pub = key.PublicKey();
  std::string pub_hex = common::Bytes2Hex(pub.ToBytes());
  for (char& c : pub_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  log::Standard().Info("Using key", {{"pubKey", pub_hex}, {"address", pub.Address().Hex()}});
  p2p::messenger::MessengerOptions options;
  // The peer table lives beside the address book in the configuration folder, also when
  // no configuration file was read.
  options.peerTablePath = (std::filesystem::path(config_dir) / "db" / "peer_table").string();
  auto m = p2p::messenger::CreateMessenger(
      key, peers, port, (std::filesystem::path(config_dir) / "addrbook.json").string(),
      /*routabilityRestrict=*/false, /*skipUPNP=*/false, "tcp", options);
  if (!m)
    log::Standard().Fatal("Failed to create Messenger instance", {{"err", m.error().message()}});
  return std::shared_ptr<p2p::Network>(std::move(*m));
}

int RunStart(const std::string& config_dir, config::Reader& cfg) {
  // A thread the system refuses is logged here, once a while.
  sync::SetThreadRefusalReport([](const std::string& line) { log::Standard().Error(line); });
  // Until the interrupt is subscribed below, Ctrl-C ends the program at once: at the
  // password prompts, during the countdown, while the initial peers are gathered.
  auto key = shell::LoadOrCreateKey(config_dir, cfg);
  if (!key) log::Standard().Fatalf("Failed to load or create key: {}", key.error().message());

  auto [root_ctx, cancel] = sync::WithCancel(sync::Context::Background());

  int port = static_cast<int>(cfg.GetInt("p2p.port"));
  auto peers = GetAdditionalInitialPeers(SplitSeeds(cfg.GetString("p2p.seeds")), cfg);
  auto messenger = NewMessenger(*key, peers, port, config_dir);

  std::string data_dir = cfg.GetString("data.path");
  if (data_dir.empty()) data_dir = config_dir;
  std::string main_path = (std::filesystem::path(data_dir) / "db" / "main").string();
  std::string ref_path = (std::filesystem::path(data_dir) / "db" / "ref").string();
  auto db = backend::LDBDatabase::New(main_path, ref_path,
                                      static_cast<int>(cfg.GetInt("storage.levelDBCacheSize")),
                                      static_cast<int>(cfg.GetInt("storage.levelDBHandles")));
  if (!db) {
    log::Standard().Fatalf("Failed to connect to the db. main: {}, ref: {}, err: {}", main_path,
                           ref_path, db.error().message());
  }

  std::string chain_id = cfg.GetString("genesis.chainID");
  auto wallet = std::make_unique<wallet::Wallet>(db->get());
  auto root = std::make_shared<core::Block>();
  root->BlockHeader->ChainID = chain_id;

  auto node = Node::NewNode({chain_id, *key, root, messenger, db->get(), wallet.get()}, &cfg);

  // Taking the interrupt ends the subscription: a second one ends the process at once.
  console::SubscribeInterrupt();
  ShutdownSignal shutdown;
  sync::TaskGroup threads;
  // The program's own threads: without them it does not start.
  auto need = [](Status st) {
    if (!st) log::Standard().Fatalf("Failed to start: {}", st.error().message());
  };
  need(threads.Go([&, cancel = cancel](std::stop_token stop) {
    if (!console::WaitForInterrupt(stop)) return;
    cancel();
    messenger->Stop();
    if (!shutdown.WaitFor(std::chrono::seconds(5))) shutdown.Give();
  }));

  if (auto st = node->Start(root_ctx); !st) log::Standard().Fatal(st.error().message());
  if (cfg.GetBool("gc.enabled"))
    need(threads.Go([](std::stop_token stop) { shell::MemoryCleanUpLoop(stop); }));
  if (node->RPC) {
    need(threads.Go([&] {
      node->RPC->Wait();
      shutdown.Give();
    }));
  }

  shutdown.Wait();
  log::Standard().Info("");
  log::Standard().Info("Graceful exit.");
  Print(shell::ExitBanner());

  // The components end on the cancelled context; a teardown that hangs must not keep the
  // process alive, so a watchdog ends it after a few seconds.
  // Without a thread for the watchdog, the teardown goes on unwatched.
  ShutdownSignal torn_down;
  (void)threads.Go([&] {
    if (!torn_down.WaitFor(std::chrono::seconds(10))) {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  });
  cancel();
  threads.RequestStop();
  node.reset();
  messenger->Wait();
  wallet.reset();
  (*db)->Close();
  torn_down.Give();
  threads.Wait();
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  config::Reader& cfg = config::Global();
  chainconfig::RegisterNodeDefaults(&cfg);
  shell::RegisterQueryDefaults(&cfg);
  trie::RegisterMetrics();
  // The contract machine is linked into the chain node, though nothing here runs it; its
  // tables are built at start, as every package of the program is.
  vm::BuildStartUpValues(vm::MachineVariant::ChainNode);

  std::string default_dir = DefaultConfigDir();
  std::string config_dir = default_dir;
  CLI::App root("Corvex Nimbar Node.", "nimbarnode");
  root.footer("Corvex Nimbar Node");
  root.add_option("--config", config_dir, fmt::format("config path (default is {})", default_dir));
  // The root's options are valid after every subcommand as well ("start --config=DIR");
  // subcommands made from here on inherit this.
  root.fallthrough();

  auto* start = root.add_subcommand("start", "Start Corvex Nimbar Node.");
  int password_fd = -1;
  start->add_option("--password-fd", password_fd,
                    "read the password as one line from this file descriptor (keeps it off "
                    "command lines)");
  auto* version =
      root.add_subcommand("version", "Print version of current Corvex Nimbar Node binary.");

  bool loaded = false;
  auto load_config = [&] {
    if (loaded) return;
    loaded = true;
    cfg.AddConfigPath(config_dir);
    if (auto path = cfg.ReadInConfig()) Print("Using config file: " + *path + "\n");
  };
  shell::AddQueryCommand(root, &cfg, load_config);

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return root.exit(e);
    Print(std::string("Error: ") + e.what() + "\n");
    return 1;
  }
  load_config();
  if (start->parsed()) {
    if (password_fd >= 0) console::SetPasswordFd(password_fd);
    return RunStart(config_dir, cfg);
  }
  if (version->parsed()) {
    Print(fmt::format("Version {} {}\nBuilt at {}\n", rpc::service::kVersion,
                      rpc::service::BuildGitHash(), rpc::service::BuildTimestamp()));
    return 0;
  }
  if (auto* query = root.get_subcommand("query"); query->parsed()) {
    if (query->get_subcommands().empty()) Print(query->help());  // no sub-command named
    return 0;
  }
  Print(root.help());
  return 0;
}

}  // namespace corvex::node::cmds
