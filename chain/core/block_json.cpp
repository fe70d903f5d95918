// The JSON forms of BlockHeader, Block and ExtendedBlock. The block and the extended
// block flatten the header's keys into their own objects.
//
// Reading never throws: every member's JSON type is checked before it is taken, and a
// member of the wrong type fails with a text that names it.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string_view>

#include "chain/core/block.h"

namespace corvex::core {

namespace {

using nlohmann::ordered_json;

std::string Dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The quotes around a JSON string text that needs no escapes (hex, Base64).
std::string Unquote(const std::string& json) {
  return json.size() >= 2 ? json.substr(1, json.size() - 2) : json;
}

Error TypeError(std::string_view record, std::string_view key, const ordered_json& v,
                std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                           v.type_name(), record, key, want));
}

const ordered_json* Member(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

Status ReadUint64(const ordered_json& j, const char* key, uint64_t& out) {
  const ordered_json* v = Member(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number_unsigned()) return Fail(TypeError("BlockHeader", key, *v, "uint64"));
  out = v->get<uint64_t>();
  return {};
}

Status ReadHash(const ordered_json& j, const char* record, const char* key, common::Hash& out) {
  const ordered_json* v = Member(j, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(TypeError(record, key, *v, "common.Hash"));
  return out.UnmarshalJSON(Dump(*v));
}

template <class T>
Status ReadAggregate(const ordered_json& j, const char* key, std::shared_ptr<T>& out) {
  const ordered_json* v = Member(j, key);
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  auto agg = std::make_shared<T>();
  if (auto st = agg->UnmarshalJSON(*v); !st) return st;
  out = std::move(agg);
  return {};
}

ordered_json TimestampJSON(const std::optional<mpz_class>& t) {
  if (!t) return nullptr;
  if (t->fits_ulong_p()) return static_cast<uint64_t>(t->get_ui());
  if (t->fits_slong_p()) return static_cast<int64_t>(t->get_si());
  // A JSON number beyond 64 bits: only a double can carry it here.
  return t->get_d();
}

Status ReadTimestamp(const ordered_json& j, std::optional<mpz_class>& out) {
  const ordered_json* v = Member(j, "Timestamp");
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (v->is_number_unsigned()) {
    out = mpz_class(static_cast<unsigned long>(v->get<uint64_t>()));
  } else if (v->is_number_integer()) {
    out = mpz_class(static_cast<long>(v->get<int64_t>()));
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    mpz_class m(d);
    if (mpz_class(m) != d || !std::isfinite(d))
      return Fail(TypeError("BlockHeader", "Timestamp", *v, "*big.Int"));
    out = m;
  } else {
    return Fail(TypeError("BlockHeader", "Timestamp", *v, "*big.Int"));
  }
  return {};
}

// The header's keys, which also tell whether a flattened object holds a block.
constexpr std::array<const char*, 12> kHeaderKeys = {
    "ChainID",     "Epoch",  "Height",    "Parent",    "HCC",      "SentrixVotes",
    "OstrelVotes", "TxHash", "StateHash", "Timestamp", "Proposer", "Signature"};

}  // namespace

void BlockHeader::AppendJSON(ordered_json& j) const {
  j["ChainID"] = ChainID;
  j["Epoch"] = Epoch;
  j["Height"] = Height;
  j["Parent"] = Parent.Hex();
  j["HCC"] = HCC.MarshalJSON();
  j["SentrixVotes"] = SentrixVotes ? SentrixVotes->MarshalJSON() : ordered_json(nullptr);
  j["OstrelVotes"] = OstrelVotes ? OstrelVotes->MarshalJSON() : ordered_json(nullptr);
  j["TxHash"] = TxHash.Hex();
  j["StateHash"] = StateHash.Hex();
  j["Timestamp"] = TimestampJSON(Timestamp);
  j["Proposer"] = Proposer.MarshalText();
  j["Signature"] = Signature ? ordered_json(Unquote(Signature->MarshalJSON())) : ordered_json();
}

ordered_json BlockHeader::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  AppendJSON(j);
  return j;
}

Status BlockHeader::UnmarshalJSON(const ordered_json& j) {
  if (!j.is_object())
    return Fail(Error(fmt::format(
        "json: cannot unmarshal {} into Go value of type core.BlockHeader", j.type_name())));
  if (const ordered_json* v = Member(j, "ChainID"); v && !v->is_null()) {
    if (!v->is_string()) return Fail(TypeError("BlockHeader", "ChainID", *v, "string"));
    ChainID = v->get<std::string>();
  }
  if (auto st = ReadUint64(j, "Epoch", Epoch); !st) return st;
  if (auto st = ReadUint64(j, "Height", Height); !st) return st;
  if (auto st = ReadHash(j, "BlockHeader", "Parent", Parent); !st) return st;
  if (const ordered_json* v = Member(j, "HCC"); v && !v->is_null()) {
    CommitCertificate cc;
    if (auto st = cc.UnmarshalJSON(*v); !st) return st;
    HCC = std::move(cc);
  }
  if (auto st = ReadAggregate(j, "SentrixVotes", SentrixVotes); !st) return st;
  if (auto st = ReadAggregate(j, "OstrelVotes", OstrelVotes); !st) return st;
  if (auto st = ReadHash(j, "BlockHeader", "TxHash", TxHash); !st) return st;
  if (auto st = ReadHash(j, "BlockHeader", "StateHash", StateHash); !st) return st;
  if (auto st = ReadTimestamp(j, Timestamp); !st) return st;
  if (const ordered_json* v = Member(j, "Proposer"); v && !v->is_null()) {
    if (!v->is_string()) return Fail(TypeError("BlockHeader", "Proposer", *v, "common.Address"));
    if (auto st = Proposer.UnmarshalJSON(Dump(*v)); !st) return st;
  }
  if (const ordered_json* v = Member(j, "Signature")) {
    if (v->is_null()) {
      Signature.reset();
    } else {
      if (!v->is_string())
        return Fail(TypeError("BlockHeader", "Signature", *v, "crypto.Signature"));
      crypto::Signature sig;
      if (auto st = sig.UnmarshalJSON(Dump(*v)); !st) return st;
      Signature = std::move(sig);
    }
  }
  return {};
}

void Block::AppendJSON(ordered_json& j) const {
  if (BlockHeader) BlockHeader->AppendJSON(j);
  ordered_json txs = ordered_json::array();
  for (const common::Bytes& tx : Txs) txs.push_back(Unquote(tx.MarshalJSON()));
  j["transactions"] = std::move(txs);
}

ordered_json Block::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  AppendJSON(j);
  return j;
}

Status Block::UnmarshalJSON(const ordered_json& j) {
  if (!j.is_object())
    return Fail(Error(
        fmt::format("json: cannot unmarshal {} into Go value of type core.Block", j.type_name())));
  // Read into a new header: the one held may be shared with other records.
  auto header = std::make_shared<core::BlockHeader>();
  if (auto st = header->UnmarshalJSON(j); !st) return st;
  std::vector<common::Bytes> txs;
  if (const ordered_json* v = Member(j, "transactions"); v && !v->is_null()) {
    if (!v->is_array()) return Fail(TypeError("Block", "transactions", *v, "[]common.Bytes"));
    for (const ordered_json& e : *v) {
      if (!e.is_string()) return Fail(TypeError("Block", "transactions", e, "common.Bytes"));
      common::Bytes tx;
      if (auto st = tx.UnmarshalJSON(Dump(e)); !st) return st;
      txs.push_back(std::move(tx));
    }
  }
  BlockHeader = std::move(header);
  Txs = std::move(txs);
  return {};
}

ordered_json ExtendedBlock::MarshalJSON() const {
  ordered_json j = ordered_json::object();
  if (Block) Block->AppendJSON(j);
  ordered_json children = ordered_json::array();
  for (const common::Hash& c : Children) children.push_back(c.Hex());
  j["children"] = std::move(children);
  j["status"] = Status.value;
  j["HasValidatorUpdate"] = HasValidatorUpdate;
  j["hash"] = Hash().Hex();
  return j;
}

Status ExtendedBlock::UnmarshalJSON(const ordered_json& j) {
  if (!j.is_object())
    return Fail(Error(fmt::format(
        "json: cannot unmarshal {} into Go value of type core.ExtendedBlock", j.type_name())));
  bool hasBlock = j.contains("transactions");
  for (const char* key : kHeaderKeys) hasBlock = hasBlock || j.contains(key);
  std::shared_ptr<core::Block> block;
  if (hasBlock) {
    block = std::make_shared<core::Block>();
    if (auto st = block->UnmarshalJSON(j); !st) return st;
  }
  std::vector<common::Hash> children;
  if (const ordered_json* v = Member(j, "children"); v && !v->is_null()) {
    if (!v->is_array()) return Fail(TypeError("ExtendedBlock", "children", *v, "[]common.Hash"));
    for (const ordered_json& e : *v) {
      if (!e.is_string()) return Fail(TypeError("ExtendedBlock", "children", e, "common.Hash"));
      common::Hash h{};
      if (auto st = h.UnmarshalJSON(Dump(e)); !st) return st;
      children.push_back(h);
    }
  }
  core::BlockStatus status = Status;
  if (const ordered_json* v = Member(j, "status"); v && !v->is_null()) {
    if (!v->is_number_unsigned() || v->get<uint64_t>() > 0xff)
      return Fail(TypeError("ExtendedBlock", "status", *v, "core.BlockStatus"));
    status = core::BlockStatus(static_cast<uint8_t>(v->get<uint64_t>()));
  }
  bool update = HasValidatorUpdate;
  if (const ordered_json* v = Member(j, "HasValidatorUpdate"); v && !v->is_null()) {
    if (!v->is_boolean()) return Fail(TypeError("ExtendedBlock", "HasValidatorUpdate", *v, "bool"));
    update = v->get<bool>();
  }
  Block = std::move(block);
  Children = std::move(children);
  Status = status;
  HasValidatorUpdate = update;
  return {};
}

}  // namespace corvex::core
