// The key hand-off: Flarn's wallet key, exported as an encrypted key file, written into
// the key folder of another program of the suite.
//
// ExportFlarnKeystore asks Flarn, once a second and without a limit, for its wallet
// account ("corvex.WalletGetAccount") and then for its key file
// ("corvex.WalletExportKeyStore", with an empty wallet password and the node password as
// the key file's password) until both answer "ok". An account address that is not "0x"
// and 40 hex digits counts as a failed call. The folder is then made (0700, with its
// parents) when missing, emptied, and given one file named by the address in lower-case
// hex without "0x" (0600), holding the key file exactly as Flarn sent it.
//
// A folder that cannot be made is a fatal line on the standard logger (the process ends
// with status 1); a file that cannot be written is the returned error. When the context
// ends while Flarn is being asked (a request that Flarn never answers included), the
// hand-off gives up and returns the context's error.
//
// Thread safety: free functions; hand-offs into different folders may run at once.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/sync/context.h"

namespace corvex::launcher::supervision {

// Records of Flarn's wallet API that the hand-off uses.
struct WalletGetAccountArgs {};
void to_json(nlohmann::json& j, const WalletGetAccountArgs&);

struct WalletExportKeyStoreArgs {
  std::string password{};           // the wallet password, always empty
  std::string keystore_password{};  // the node password
};
void to_json(nlohmann::json& j, const WalletExportKeyStoreArgs& a);

struct HandoffSettings {
  std::string endpoint{};       // flarn.rpcEndpoint
  std::string node_password{};  // the key file's password
  std::chrono::milliseconds retry_interval{1000};
};

// Whether `address` is "0x" followed by exactly 40 hex digits (either case).
bool IsAccountAddress(std::string_view address);

// Readers of Flarn's answers (the raw "result" texts), which come from outside: the
// account's address when the answer has "ok" true and an address that IsAccountAddress
// accepts, and the raw key-file text when the export's answer has "ok" true and a
// "keystore" member.
std::optional<std::string> AccountAddressOf(std::string_view result);
std::optional<std::string> KeystoreOf(std::string_view result);

// The hand-off into `folder` (a text that ends with "/", the file name is appended).
Status ExportFlarnKeystore(const sync::Context& ctx, const HandoffSettings& settings,
                           const std::string& folder);

// Removes every entry of `folder` with everything below it, in the order read; the
// first failure (opening, reading, removing) ends it and is returned. Symbolic links are
// removed, never followed.
Status RemoveAllFiles(const std::string& folder);

}  // namespace corvex::launcher::supervision
