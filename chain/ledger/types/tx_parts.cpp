/*
 * Checks, prints and converts the small records that transactions are built from: the paying
 * input, the receiving output and the share. Writing goes field by field in a fixed order. Reading
 * fills a temporary record through JsonFields, whose Done reports the outcome of the reads before
 * it, and replaces the target only on success, so a failed read leaves the target as it was.
 */
#include "chain/ledger/types/tx_parts.h"

#include <fmt/format.h>

#include "chain/ledger/types/json_fields.h"

namespace corvex::ledger::types {

namespace {

common::Result ValidateCoins(const Coins& coins) {
  if (!coins.IsNonnegative()) return common::Result::Errorf("Invalid coins: {}", coins.String());
  return common::OK();
}

// The check must come first: SignatureJSON gives null for an unset signature, and get<std::string>
// throws on a null.
std::string SignatureText(const std::optional<crypto::Signature>& sig) {
  if (!sig) return "<nil>";
  return SignatureJSON(sig).get<std::string>();
}

}  // namespace

common::Result TxInput::ValidateBasic() const { return ValidateCoins(Coins); }

std::string TxInput::String() const {
  // Doubled braces are fmt's escape for a literal one, so of the three opening braces two print
  // "{" and the third opens the address field.
  return fmt::format("TxInput{{{},{},{},{}}}", Address.Hex(), Coins.String(), Sequence,
                     SignatureText(Signature));
}

nlohmann::ordered_json TxInput::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["address"] = Address.MarshalText();
  j["coins"] = Coins.MarshalJSON();
  j["sequence"] = std::to_string(Sequence);
  j["signature"] = SignatureJSON(Signature);
  return j;
}

Status TxInput::UnmarshalJSON(const nlohmann::ordered_json& j) {
  TxInput in;
  JsonFields f(j, "TxInput");
  f.Text("address", &in.Address);
  f.Object("coins", &in.Coins);
  f.Quoted("sequence", &in.Sequence);
  f.Signature("signature", &in.Signature);
  if (Status st = f.Done(); !st) return st;
  *this = std::move(in);
  return {};
}

common::Result TxOutput::ValidateBasic() const { return ValidateCoins(Coins); }

std::string TxOutput::String() const {
  return fmt::format("TxOutput{{{},{}}}", Address.Hex(), Coins.String());
}

nlohmann::ordered_json TxOutput::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["address"] = Address.MarshalText();
  j["coins"] = Coins.MarshalJSON();
  return j;
}

Status TxOutput::UnmarshalJSON(const nlohmann::ordered_json& j) {
  TxOutput out;
  JsonFields f(j, "TxOutput");
  f.Text("address", &out.Address);
  f.Object("coins", &out.Coins);
  if (Status st = f.Done(); !st) return st;
  *this = std::move(out);
  return {};
}

std::string Split::String() const { return fmt::format("{{{} {}}}", Address.Hex(), Percentage); }

nlohmann::ordered_json Split::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Address"] = Address.MarshalText();
  j["Percentage"] = Percentage;
  return j;
}

Status Split::UnmarshalJSON(const nlohmann::ordered_json& j) {
  Split s;
  JsonFields f(j, "Split");
  f.Text("Address", &s.Address);
  // The type name goes into the refusal text, which ends in "Split.Percentage of type uint64" when
  // a string is given.
  f.Number("Percentage", UINT64_MAX, "uint64", &s.Percentage);
  if (Status st = f.Done(); !st) return st;
  *this = std::move(s);
  return {};
}

}  // namespace corvex::ledger::types
