/*
 * Makes the account and broadcast calls and converts their parameters and results to and from
 * JSON. Each call wraps one argument object in a one-element array and passes it to Client::Call
 * with a holder for the result. The from_json readers work on a copy and assign it once parsing
 * has succeeded, so an answer that fails to parse leaves the target as it was.
 */
#include "chain/rpc/client/calls.h"

#include "chain/common/hex.h"
#include "chain/ledger/types/coins.h"
#include "chain/ledger/types/eth.h"
#include "chain/ledger/types/tx_wire.h"

namespace corvex::rpc::client {
namespace {

namespace lt = ledger::types;

// The dump and parse change the JSON type for the UnmarshalJSON calls; bytes that are not valid
// UTF-8 become the replacement character instead of making dump throw.
nlohmann::ordered_json Ordered(const nlohmann::json& j) {
  return nlohmann::ordered_json::parse(
      j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// from_json returns nothing, so a failed Status has to leave it as an exception.
void Throw(const Error& e) { throw std::runtime_error(e.message()); }

Status Broadcast(Client& client, const char* method, const lt::Tx& tx, netrpc::Value* result,
                 const sync::Context& ctx) {
  auto bytes = lt::TxToBytes(tx);
  if (!bytes) return Fail(bytes.error());
  BroadcastRawTransactionArgs args{common::Bytes2Hex(*bytes)};
  return client.Call(ctx, method, nlohmann::json::array({args}), result);
}

}  // namespace

void to_json(nlohmann::json& j, const GetAccountArgs& a) {
  j = nlohmann::json{
      {"name", a.Name}, {"address", a.Address}, {"height", a.Height}, {"preview", a.Preview}};
}

void from_json(const nlohmann::json& j, GetAccountArgs& a) {
  // Starts from defaults, so an absent or null key resets the field rather than keeping what a
  // held.
  GetAccountArgs out;
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) out.Name = it->get<std::string>();
  if (auto it = j.find("address"); it != j.end() && !it->is_null()) {
    out.Address = it->get<std::string>();
  }
  if (auto it = j.find("height"); it != j.end() && !it->is_null()) it->get_to(out.Height);
  if (auto it = j.find("preview"); it != j.end() && !it->is_null()) out.Preview = it->get<bool>();
  a = std::move(out);
}

void from_json(const nlohmann::json& j, GetAccountResult& r) {
  // Starts from the caller's account, so the address GetAccount put there is kept, as the JSON
  // carries none.
  lt::Account acc = r.Account;
  if (auto st = acc.UnmarshalJSON(Ordered(j)); !st) Throw(st.error());
  r.Account = std::move(acc);
  auto funds = j.find("reserved_funds");
  // An empty list counts as listed: [] gives true, null gives false.
  r.ReservedFundsListed = funds != j.end() && funds->is_array();
}

void to_json(nlohmann::json& j, const BroadcastRawTransactionArgs& a) {
  j = nlohmann::json{{"tx_bytes", a.TxBytes}};
}

void to_json(nlohmann::json& j, const BroadcastRawTransactionResult& r) {
  j = nlohmann::json::object();
  j["hash"] = r.Hash;
  // A missing block is still written, as an explicit null under its key.
  j["block"] = r.Block ? nlohmann::json::parse(r.Block->MarshalJSON().dump()) : nlohmann::json();
}

void from_json(const nlohmann::json& j, BroadcastRawTransactionResult& r) {
  // Starts from r: an absent key or a null hash keeps the old value, while a null block clears it.
  BroadcastRawTransactionResult out = r;
  if (!j.is_object()) throw std::runtime_error("rpc client: the broadcast result is not an object");
  if (auto it = j.find("hash"); it != j.end() && !it->is_null()) out.Hash = it->get<std::string>();
  if (auto it = j.find("block"); it != j.end()) {
    if (it->is_null()) {
      out.Block = nullptr;
    } else {
      auto h = std::make_shared<core::BlockHeader>();
      if (auto st = h->UnmarshalJSON(Ordered(*it)); !st) Throw(st.error());
      out.Block = std::move(h);
    }
  }
  r = std::move(out);
}

Expected<lt::Account> GetAccount(Client& client, const common::Address& address,
                                 const sync::Context& ctx) {
  netrpc::ValueOf<GetAccountResult> result;
  result.value().Account.Address = address;
  result.value().Account.Balance = lt::NewCoins(0, 0);
  result.value().Account.CodeHash = lt::EmptyCodeHash();
  GetAccountArgs args{"", address.Hex(), common::JSONUint64{0}, true};
  if (auto st = client.Call(ctx, "corvex.GetAccount", nlohmann::json::array({args}), &result);
      !st) {
    return Fail(st.error());
  }
  return std::move(result.value().Account);
}

Status BroadcastTx(Client& client, const lt::Tx& tx, netrpc::Value* result,
                   const sync::Context& ctx) {
  return Broadcast(client, "corvex.BroadcastRawTransaction", tx, result, ctx);
}

Status BroadcastTxAsync(Client& client, const lt::Tx& tx, netrpc::Value* result,
                        const sync::Context& ctx) {
  return Broadcast(client, "corvex.BroadcastRawTransactionAsync", tx, result, ctx);
}

}  // namespace corvex::rpc::client
