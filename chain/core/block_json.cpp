// The JSON forms of BlockHeader, Block and ExtendedBlock. The block and the extended
// block flatten the header's keys into their own objects.
//
// Reading goes through the package's JSON member reader (json.h): members matched by name
// as the other nodes match them, never an exception, and a member of the wrong type fails
// with a text that names it. A Timestamp beyond 64 bits is a big integer (json.h): exact
// when the text was read with json::Parse and is written with json::Dump.
#include <array>
#include <cmath>
#include <string_view>

#include "chain/core/block.h"
#include "chain/core/json.h"

namespace corvex::core {

namespace {

using json::Dump;
using json::FieldTypeError;
using json::Member;
using nlohmann::ordered_json;

// The quotes around a JSON string text that needs no escapes (hex, Base64).
std::string Unquote(const std::string& text) {
  return text.size() >= 2 ? text.substr(1, text.size() - 2) : text;
}

Status ReadUint64(const ordered_json& j, const char* key, uint64_t& out) {
  const ordered_json* v = Member(j, key);
  if (v == nullptr) return {};
  return json::ReadUint(*v, std::string("BlockHeader.") + key, "uint64", UINT64_MAX, &out);
}

// Hashes, the proposer: null leaves the field as it was.
template <class T>
Status ReadValueText(const ordered_json& j, const char* key, T& out) {
  const ordered_json* v = Member(j, key);
  if (v == nullptr || v->is_null()) return {};
  return json::ReadText(*v, &out);
}

// The references: null makes them absent.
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
  // Beyond 64 bits: the exact digits, which Dump writes as a bare number.
  return json::BigInteger(t->get_str(10));
}

Status ReadTimestamp(const ordered_json& j, std::optional<mpz_class>& out) {
  const ordered_json* v = Member(j, "Timestamp");
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (const std::vector<uint8_t>* digits = json::BigIntegerDigits(*v)) {
    mpz_class n;
    if (mpz_set_str(n.get_mpz_t(), std::string(digits->begin(), digits->end()).c_str(), 10) != 0) {
      return Fail(FieldTypeError(*v, "BlockHeader.Timestamp", "*big.Int"));
    }
    out = std::move(n);
  } else if (v->is_number_unsigned()) {
    out = mpz_class(static_cast<unsigned long>(v->get<uint64_t>()));
  } else if (v->is_number_integer()) {
    out = mpz_class(static_cast<long>(v->get<int64_t>()));
  } else {
    // A double (a fraction, an exponent, or a big integer read by a parser that rounds it)
    // is not the written form: taking it would give a value nobody wrote.
    return Fail(FieldTypeError(*v, "BlockHeader.Timestamp", "*big.Int"));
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
  if (!j.is_object()) return Fail(json::ValueTypeError(j, "core.BlockHeader"));
  if (const ordered_json* v = Member(j, "ChainID"); v && !v->is_null()) {
    if (!v->is_string()) return Fail(FieldTypeError(*v, "BlockHeader.ChainID", "string"));
    ChainID = v->get<std::string>();
  }
  if (auto st = ReadUint64(j, "Epoch", Epoch); !st) return st;
  if (auto st = ReadUint64(j, "Height", Height); !st) return st;
  if (auto st = ReadValueText(j, "Parent", Parent); !st) return st;
  if (const ordered_json* v = Member(j, "HCC"); v && !v->is_null()) {
    CommitCertificate cc;
    if (auto st = cc.UnmarshalJSON(*v); !st) return st;
    HCC = std::move(cc);
  }
  if (auto st = ReadAggregate(j, "SentrixVotes", SentrixVotes); !st) return st;
  if (auto st = ReadAggregate(j, "OstrelVotes", OstrelVotes); !st) return st;
  if (auto st = ReadValueText(j, "TxHash", TxHash); !st) return st;
  if (auto st = ReadValueText(j, "StateHash", StateHash); !st) return st;
  if (auto st = ReadTimestamp(j, Timestamp); !st) return st;
  if (auto st = ReadValueText(j, "Proposer", Proposer); !st) return st;
  if (const ordered_json* v = Member(j, "Signature")) {
    if (v->is_null()) {
      Signature.reset();
    } else {
      crypto::Signature sig;
      if (auto st = json::ReadText(*v, &sig); !st) return st;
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
  if (!j.is_object()) return Fail(json::ValueTypeError(j, "core.Block"));
  // Read into a new header: the one held may be shared with other records.
  auto header = std::make_shared<core::BlockHeader>();
  if (auto st = header->UnmarshalJSON(j); !st) return st;
  std::vector<common::Bytes> txs;
  if (const ordered_json* v = Member(j, "transactions")) {
    if (auto st = json::ReadTextList(*v, "Block.transactions", "[]common.Bytes", &txs); !st)
      return st;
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
  if (!j.is_object()) return Fail(json::ValueTypeError(j, "core.ExtendedBlock"));
  bool hasBlock = Member(j, "transactions") != nullptr;
  for (const char* key : kHeaderKeys) hasBlock = hasBlock || Member(j, key) != nullptr;
  std::shared_ptr<core::Block> block;
  if (hasBlock) {
    block = std::make_shared<core::Block>();
    if (auto st = block->UnmarshalJSON(j); !st) return st;
  }
  std::vector<common::Hash> children = Children;
  if (const ordered_json* v = Member(j, "children")) {
    if (auto st = json::ReadTextList(*v, "ExtendedBlock.children", "[]common.Hash", &children); !st)
      return st;
  }
  core::BlockStatus status = Status;
  if (const ordered_json* v = Member(j, "status")) {
    uint64_t x = status.value;
    if (auto st = json::ReadUint(*v, "ExtendedBlock.status", "core.BlockStatus", 0xff, &x); !st)
      return st;
    status = core::BlockStatus(static_cast<uint8_t>(x));
  }
  bool update = HasValidatorUpdate;
  if (const ordered_json* v = Member(j, "HasValidatorUpdate"); v && !v->is_null()) {
    if (!v->is_boolean())
      return Fail(FieldTypeError(*v, "ExtendedBlock.HasValidatorUpdate", "bool"));
    update = v->get<bool>();
  }
  Block = std::move(block);
  Children = std::move(children);
  Status = status;
  HasValidatorUpdate = update;
  return {};
}

}  // namespace corvex::core
