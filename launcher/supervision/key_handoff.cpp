/*
 * Asks Flarn over RPC for its account address and an encrypted key file, then stores that file in
 * a folder under the address. ExportFlarnKeystore repeats AskOnce on one client until a round
 * succeeds or the context ends. The answers stay raw JSON text, from which AccountAddressOf and
 * KeystoreOf take their part, giving nothing unless "ok" is true. The folder is not touched before
 * both texts are in hand.
 */
#include "launcher/supervision/key_handoff.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "chain/rpc/jsonrpc2/json_scan.h"
#include "chain/wallet/softwallet/keystore/keystore.h"
#include "launcher/supervision/command/log.h"
#include "launcher/supervision/rpc_call.h"
#include "platform/files/make_dirs.h"

namespace corvex::launcher::supervision {
using command::Logger;
namespace {

namespace fs = std::filesystem;
namespace jsonrpc2 = rpc::jsonrpc2;

// The raw text of member `key` of an object text; empty when absent or not an object.
std::string_view Member(std::string_view object, std::string_view key) {
  // An absent member is an empty text, which is not valid JSON either, so nested look-ups end
  // empty instead of failing.
  if (!jsonrpc2::IsValidJson(object)) return {};
  return jsonrpc2::FindMember(object, key).value_or(std::string_view());
}

// Compares raw JSON, so the string "true", which keeps its quotes here, does not count.
bool IsTrue(std::string_view raw) { return raw == "true"; }

std::string StringMember(std::string_view object, std::string_view key) {
  std::string_view raw = Member(object, key);
  if (raw.empty() || raw.front() != '"') return {};
  // Parsing undoes the escapes. Exceptions are off, so a bad text gives a discarded value, which
  // is not a string.
  auto v = nlohmann::json::parse(raw, nullptr, false);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// One round: the account, then the key file. The address and key-file text when both
// succeeded.
bool AskOnce(const sync::Context& ctx, RpcClient& client, const HandoffSettings& settings,
             std::string* address, std::string* keystore) {
  std::string result;
  if (!CallRPC(client, &result, "corvex.WalletGetAccount",
               nlohmann::json::array({nlohmann::json(WalletGetAccountArgs{})}), &ctx))
    return false;
  // Empty both for an answer that is not ok and for a bad address; just the second is logged.
  // dump() escapes the foreign text, which keeps it on one line.
  auto account = AccountAddressOf(result);
  if (!account) {
    // The name of the file comes from Flarn's answer: anything but an address could name
    // a path outside the folder, or no file at all.
    if (IsTrue(Member(result, "ok")))
      Logger().Warnf("Flarn's wallet account has no valid address: {}",
                     nlohmann::json(StringMember(Member(result, "account"), "address"))
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return false;
  }
  WalletExportKeyStoreArgs args{"", settings.node_password};
  if (!CallRPC(client, &result, "corvex.WalletExportKeyStore",
               nlohmann::json::array({nlohmann::json(args)}), &ctx))
    return false;
  auto key = KeystoreOf(result);
  // The outputs are set after this last check, so a failed round leaves them as they were.
  if (!key) return false;
  *address = std::move(*account);
  *keystore = std::move(*key);
  return true;
}

}  // namespace

// An explicit empty object, because a default json value would be sent as null.
void to_json(nlohmann::json& j, const WalletGetAccountArgs&) { j = nlohmann::json::object(); }

void to_json(nlohmann::json& j, const WalletExportKeyStoreArgs& a) {
  j = nlohmann::json{{"password", a.password}, {"keystore_password", a.keystore_password}};
}

std::optional<std::string> AccountAddressOf(std::string_view result) {
  if (!IsTrue(Member(result, "ok"))) return std::nullopt;
  std::string address = StringMember(Member(result, "account"), "address");
  if (!IsAccountAddress(address)) return std::nullopt;
  return address;
}

std::optional<std::string> KeystoreOf(std::string_view result) {
  if (!IsTrue(Member(result, "ok"))) return std::nullopt;
  std::string_view raw = Member(result, "keystore");
  if (raw.empty()) return std::nullopt;
  return std::string(raw);
}

bool IsAccountAddress(std::string_view address) {
  // The length is tested first, so both index reads are in range: "0x" and 40 digits make 42. With
  // nothing but hex digits after the prefix, no slash or dot can reach the file name.
  if (address.size() != 42 || address[0] != '0' || address[1] != 'x') return false;
  return std::all_of(address.begin() + 2, address.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

Status ExportFlarnKeystore(const sync::Context& ctx, const HandoffSettings& settings,
                           const std::string& folder) {
  Logger().Info("Setup wallet...");
  RpcClient client(settings.endpoint);
  std::string address, keystore;
  for (;;) {
    // The pause comes before every round, the first included, and a context that ends during it
    // ends the hand-off.
    if (!sync::SleepFor(ctx, settings.retry_interval)) return Fail(ctx.Err());
    if (AskOnce(ctx, client, settings, &address, &keystore)) break;
  }
  std::string name = address.substr(2);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Joined without a separator, so `folder` must end in a slash: "/k/" and "0xAB..." give
  // "/k/ab...".
  const std::string path = folder + name;

  std::error_code ec;
  // `!ec` keeps a folder that could not be looked up from being taken for an absent one.
  if (!fs::exists(folder, ec) && !ec) {
    if (auto made = files::MakeDirs(folder, 0700); !made)
      log::Standard().Fatal(made.error().message());
  } else if (fs::is_directory(folder, ec)) {
    // The folder holds a private key: only its owner may look into it.
    ::chmod(folder.c_str(), 0700);
  }
  (void)RemoveAllFiles(folder);
  // Must follow the emptying, which would otherwise delete the new file as well.
  if (auto written = keystore::WriteKeyFile(path, keystore); !written) return written;
  Logger().Info("Wallet ready.");
  return {};
}

// Empties the folder but keeps it. The first entry that cannot be removed stops the work, with
// earlier ones already gone.
Status RemoveAllFiles(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Fail("open " + folder + ": " + ec.message());
  // Collected first, because removing entries during the walk could change what the iterator still
  // finds.
  std::vector<fs::path> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  if (ec) return Fail("readdir " + folder + ": " + ec.message());
  for (const auto& entry : entries) {
    fs::remove_all(entry, ec);
    if (ec) return Fail("remove " + entry.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace corvex::launcher::supervision
