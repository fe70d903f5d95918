/*
 * Converts the service's records to and from JSON through from_json and to_json overloads, which
 * nlohmann finds by argument-dependent lookup. Decoders that read members here first insist on an
 * object and then take most members through Get, so a record keeps what it held for those left
 * out. Chain types with their own MarshalJSON and UnmarshalJSON cross between ordered and plain
 * JSON as text. Failed decoding is reported by exception.
 */
#include "chain/rpc/service/records.h"

#include <stdexcept>

namespace corvex::rpc::service {
namespace {

using OJson = nlohmann::ordered_json;

// Goes through text, with invalid UTF-8 replaced, since a strict dump would throw. Json has
// already sorted its keys, so {"b":1,"a":2} arrives here as a, then b.
OJson Ordered(const Json& j) {
  return OJson::parse(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}
// The key order that a MarshalJSON wrote ends here, because Json sorts keys by name.
Json Plain(const OJson& j) {
  return Json::parse(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Needed because find on a non-object simply returns end(): without this check, parameters such as
// [1] would pass as a record full of defaults.
void NeedObject(const Json& j) {
  if (!j.is_object())
    throw std::runtime_error("json: cannot read the parameters from " + std::string(j.type_name()));
}

// Reads key into *out when present and not null.
template <class T>
void Get(const Json& j, const char* key, T* out) {
  auto it = j.find(key);
  // Null has to be caught here, since get_to would throw on it for a string or a bool.
  if (it == j.end() || it->is_null()) return;
  it->get_to(*out);
}

}  // namespace

// Accepts any value, even an array or null, because nothing is read from it.
void from_json(const Json& j, NoArgs&) {}

void to_json(Json& j, const GetVersionResult& r) {
  j = Json{{"version", r.Version}, {"git_hash", r.GitHash}, {"timestamp", r.Timestamp}};
}

void to_json(Json& j, const GetStatusResult& r) {
  j = Json{{"address", r.Address},
           {"chain_id", r.ChainID},
           {"peer_id", r.PeerID},
           {"current_height", r.CurrentHeight},
           {"current_time", r.CurrentTime}};
}

void from_json(const Json& j, GetPeersArgs& a) {
  NeedObject(j);
  Get(j, "skip_nimbar_node", &a.SkipNimbarNode);
}

void to_json(Json& j, const GetPeersResult& r) { j = Json{{"peers", r.Peers}}; }

void to_json(Json& j, const GetNimbarNodeSummaryResult& r) { j = Json{{"Summary", r.Summary}}; }

void from_json(const Json& j, WalletImportKeyArgs& a) {
  NeedObject(j);
  Get(j, "password", &a.Password);
  Get(j, "mnemonic", &a.Mnemonic);
}

void to_json(Json& j, const WalletImportResult& r) { j = Json{{"ok", r.Ok}}; }

void from_json(const Json& j, WalletExportKeyArgs& a) {
  NeedObject(j);
  Get(j, "password", &a.Password);
}

void to_json(Json& j, const WalletExportResult& r) {
  j = Json{{"mnemonic", r.Mnemonic}, {"ok", r.Ok}};
}

void from_json(const Json& j, WalletExportKeyStoreArgs& a) {
  NeedObject(j);
  Get(j, "password", &a.Password);
  Get(j, "keystore_password", &a.KeystorePassword);
}

void to_json(Json& j, const WalletExportKeyStoreResult& r) {
  j = Json{{"keystore", r.Keystore}, {"ok", r.Ok}};
}

void from_json(const Json& j, WalletChangePasswordArgs& a) {
  NeedObject(j);
  Get(j, "old_password", &a.OldPassword);
  Get(j, "new_password", &a.NewPassword);
}

void to_json(Json& j, const WalletChangePasswordResult& r) { j = Json{{"ok", r.Ok}}; }

void to_json(Json& j, const Account& a) {
  Json funds = nullptr;
  // A list that is set but empty gives [], while an unset one stays null.
  if (a.ReservedFunds) {
    funds = Json::array();
    for (const auto& f : *a.ReservedFunds) funds.push_back(Plain(f.MarshalJSON()));
  }
  j = Json{{"address", a.Address},
           {"sequence", a.Sequence},
           {"coins", Plain(a.Coins.MarshalJSON())},
           {"reserved_funds", funds},
           {"last_updated_block_height", a.LastUpdatedBlockHeight},
           {"root", a.Root.Hex()},
           {"code", a.Code.Hex()}};
}

void to_json(Json& j, const WalletGetAccountResult& r) {
  j = Json{{"account", r.Account ? Json(*r.Account) : Json()}, {"ok", r.Ok}};
}

void from_json(const Json& j, WalletGetAccountArgs& a) {
  client::from_json(j, static_cast<client::GetAccountArgs&>(a));
}

void from_json(const Json& j, WalletSendArgs& a) {
  NeedObject(j);
  Get(j, "to", &a.To);
  if (auto it = j.find("amount"); it != j.end() && !it->is_null()) {
    // Parsed into a local, so that a failed parse leaves Amount as it was.
    ledger::types::Coins c;
    if (auto st = c.UnmarshalJSON(Ordered(*it)); !st)
      throw std::runtime_error(st.error().message());
    a.Amount = std::move(c);
  }
  // An unset Fee makes PrepareSendTx use its default, whereas an explicit zero is kept as a fee of
  // zero.
  if (auto it = j.find("fee"); it != j.end() && !it->is_null()) a.Fee = it->get<common::JSONBig>();
  Get(j, "sequence", &a.Sequence);
  Get(j, "password", &a.Password);
  Get(j, "async", &a.Async);
  Get(j, "dryrun", &a.Dryrun);
}

Json HeaderJson(const std::shared_ptr<core::BlockHeader>& h) {
  return h ? Plain(h->MarshalJSON()) : Json();
}

std::shared_ptr<core::BlockHeader> HeaderFromJson(const Json& j) {
  if (j.is_null()) return nullptr;
  auto h = std::make_shared<core::BlockHeader>();
  if (auto st = h->UnmarshalJSON(Ordered(j)); !st) throw std::runtime_error(st.error().message());
  return h;
}

void to_json(Json& j, const WalletSendResult& r) {
  j = Json{{"hash", r.Hash}, {"block", HeaderJson(r.Block)}, {"tx_bytes", r.TxBytes}};
}

void from_json(const Json& j, WalletSendResult& r) {
  NeedObject(j);
  // Works on a copy, so that an exception halfway leaves the caller's record whole.
  WalletSendResult out = r;
  Get(j, "hash", &out.Hash);
  // Unlike the two text members, a null block is not skipped: it clears Block.
  if (auto it = j.find("block"); it != j.end()) out.Block = HeaderFromJson(*it);
  Get(j, "tx_bytes", &out.TxBytes);
  r = std::move(out);
}

void from_json(const Json& j, WalletSignArgs& a) {
  NeedObject(j);
  Get(j, "msg", &a.Msg);
}

void to_json(Json& j, const WalletSignResult& r) { j = Json{{"signature", r.Signature}}; }

}  // namespace corvex::rpc::service
