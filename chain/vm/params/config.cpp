/*
 * Answers fork questions, and turns the configuration record into text, into JSON and back. The
 * fork tests all go through one comparison, while the gas table, the rules and the compatibility
 * check ignore the arguments they are given. JSON is written by hand in a fixed key order but read
 * through parser events: the reader tracks nesting depth and the latest keys, stores values
 * straight into a working copy, and stops the parse at the first value it must refuse. Only a
 * completed parse moves that copy into the record.
 */
#include "chain/vm/params/config.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace corvex::vm::params {
namespace {

bool IsForked(const BlockNumber& fork, const BlockNumber& num) {
  if (!fork || !num) return false;
  return *fork <= *num;
}

std::string NumText(const BlockNumber& n) { return n ? n->get_str(10) : "<nil>"; }

// Reads the record's JSON through nlohmann's event interface, which hands over the text of
// every number as written, so block numbers of any size keep all their digits.
class ConfigReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // out must outlive the reader, which writes to it as events arrive. After a failure it may be
  // half filled, so the caller passes a scratch record.
  explicit ConfigReader(ChainConfig* out) : out_(out) {}

  const std::string& error() const { return error_; }

  // A null clears a block number or an engine at the top level. Elsewhere, as for daoForkSupport,
  // eip150Hash and clique's settings, it is accepted and changes nothing.
  bool null() override {
    if (depth_ == 1) {
      if (auto* n = Number(); n) {
        n->reset();
      } else if (key_ == "ethash") {
        out_->Ethash.reset();
      } else if (key_ == "clique") {
        out_->Clique.reset();
      }
    }
    return true;
  }
  bool boolean(bool v) override {
    if (depth_ == 1 && key_ == "daoForkSupport") {
      out_->DAOForkSupport = v;
      return true;
    }
    return Other("a boolean");
  }
  bool number_integer(number_integer_t v) override { return Integer(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Integer(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& text) override {
    // Integers beyond 64 bits arrive here with their digits intact. A fraction (or an
    // exponent) is refused only where the record wants an integer; anywhere else it is
    // a number like any other, skipped with its key.
    if (text.find_first_of(".eE") == std::string::npos) return Integer(text);
    if ((depth_ == 1 && Number()) || (depth_ == 2 && CliqueNumber())) return Fail("a fraction");
    return Other("a number");
  }
  bool string(string_t& v) override {
    if (depth_ == 1 && key_ == "eip150Hash") {
      common::Hash h;
      auto st = h.UnmarshalText(v);
      if (!st) return Fail(st.error().message());
      out_->EIP150Hash = h;
      return true;
    }
    return Other("a string");
  }
  bool binary(binary_t&) override { return Other("binary"); }
  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 2) {
      if (key_ == "ethash") {
        out_->Ethash.emplace();
        engine_ = key_;
      } else if (key_ == "clique") {
        // A fresh CliqueConfig replaces whatever was there, so a setting the object omits becomes
        // 0 instead of keeping its former value.
        out_->Clique.emplace();
        engine_ = key_;
      } else if (Known()) {
        return Fail("an object");  // every other key of the record holds a scalar
      }
    } else if (depth_ == 3 && CliqueNumber()) {
      return Fail("an object");
    }
    return true;
  }
  // Keys deeper than 2 are not recorded, so inner_key_ keeps naming the depth 2 key throughout
  // whatever is nested under it.
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    if (depth_ == 2) inner_key_ = k;
    return true;
  }
  bool end_object() override {
    // Cleared so that a later unknown object is not taken for an engine: in
    // {"clique":{},"x":{"period":1.5}} the fraction is then skipped, not refused.
    if (depth_ == 2) engine_.clear();
    --depth_;
    return true;
  }
  // Arrays leave depth_ alone, so their elements are judged by the key that holds the array.
  bool start_array(std::size_t) override { return Other("an array"); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t pos, const std::string&,
                   const nlohmann::detail::exception&) override {
    error_ = fmt::format("params: invalid chain configuration JSON at offset {}", pos);
    return false;
  }

 private:
  // Maps key_ to its field, or null for a key that holds no block number or chain ID. key_ stays
  // set while nested objects are read, so callers test for depth 1 first.
  BlockNumber* Number() {
    if (key_ == "chainId") return &out_->ChainID;
    if (key_ == "homesteadBlock") return &out_->HomesteadBlock;
    if (key_ == "daoForkBlock") return &out_->DAOForkBlock;
    if (key_ == "eip150Block") return &out_->EIP150Block;
    if (key_ == "eip155Block") return &out_->EIP155Block;
    if (key_ == "eip158Block") return &out_->EIP158Block;
    if (key_ == "byzantiumBlock") return &out_->ByzantiumBlock;
    if (key_ == "constantinopleBlock") return &out_->ConstantinopleBlock;
    if (key_ == "ewasmBlock") return &out_->EWASMBlock;
    return nullptr;
  }
  bool Known() const {
    // Must list every key that Number answers to as well as the others: a key left out would have
    // its wrongly typed values skipped as unknown instead of refused.
    static const char* const kKeys[] = {
        "chainId",    "homesteadBlock", "daoForkBlock", "daoForkSupport", "eip150Block",
        "eip150Hash", "eip155Block",    "eip158Block",  "byzantiumBlock", "constantinopleBlock",
        "ewasmBlock", "ethash",         "clique"};
    for (const char* k : kKeys) {
      if (key_ == k) return true;
    }
    return false;
  }
  // Whether the value being read at depth 2 or below is clique's period or epoch.
  bool CliqueNumber() const {
    return engine_ == "clique" && (inner_key_ == "period" || inner_key_ == "epoch");
  }
  bool Integer(const std::string& text) {
    if (depth_ == 1) {
      if (auto* n = Number(); n) {
        // Parsed into a local first, so malformed text leaves the field as it was. Neither sign
        // nor size is limited here.
        mpz_class v;
        if (v.set_str(text, 10) != 0) return Fail("a malformed number");
        *n = v;
        return true;
      }
    }
    if (depth_ == 2 && CliqueNumber()) {
      mpz_class v;
      // Period and Epoch have a fixed width, so -1 or a value too large for unsigned long is
      // refused before get_ui, which would drop the sign or the high bits.
      if (v.set_str(text, 10) != 0 || v < 0 || !v.fits_ulong_p()) return Fail("out of range");
      (inner_key_ == "period" ? out_->Clique->Period : out_->Clique->Epoch) = v.get_ui();
      return true;
    }
    return Other("a number");
  }
  // A value for a key that the record does not have is skipped; one of the wrong type
  // for a key it has fails.
  bool Other(const char* what) {
    // At depth 1 a string under "x" is skipped here, while one under "chainId" falls through to
    // Fail. So does a document that is itself a string or an array, since no test accepts depth 0.
    if (depth_ == 1 && !Known()) return true;
    if (depth_ >= 3) return true;
    if (depth_ >= 2 && engine_.empty()) return true;
    if (depth_ == 2 && engine_ == "ethash") return true;
    if (depth_ == 2 && engine_ == "clique" && !CliqueNumber()) return true;
    return Fail(what);
  }
  bool Fail(const std::string& what) {
    // Inside an engine the inner key is the one at fault, so a bad period is reported as "period",
    // not "clique".
    const std::string& k = depth_ >= 2 && !engine_.empty() ? inner_key_ : key_;
    error_ = fmt::format("params: cannot read {} into chain configuration field \"{}\"", what, k);
    return false;
  }

  ChainConfig* out_;
  // 0 outside the record, 1 among its own keys, 2 inside an object that one of them holds.
  int depth_ = 0;
  // engine_ is non-empty only while the reader is inside the ethash or clique object.
  std::string key_, inner_key_, engine_;
  std::string error_;
};

}  // namespace

std::string ConfigCompatError::Error() const {
  return fmt::format("mismatching {} in database (have {}, want {}, rewindto {})", What,
                     NumText(StoredConfig), NumText(NewConfig), RewindTo);
}

bool ChainConfig::IsHomestead(const BlockNumber& num) const {
  return IsForked(HomesteadBlock, num);
}
bool ChainConfig::IsDAOFork(const BlockNumber& num) const { return IsForked(DAOForkBlock, num); }
bool ChainConfig::IsEIP150(const BlockNumber& num) const { return IsForked(EIP150Block, num); }
bool ChainConfig::IsEIP155(const BlockNumber& num) const { return IsForked(EIP155Block, num); }
bool ChainConfig::IsEIP158(const BlockNumber& num) const { return IsForked(EIP158Block, num); }
bool ChainConfig::IsByzantium(const BlockNumber& num) const {
  return IsForked(ByzantiumBlock, num);
}
bool ChainConfig::IsConstantinople(const BlockNumber& num) const {
  return IsForked(ConstantinopleBlock, num);
}
bool ChainConfig::IsEWASM(const BlockNumber& num) const { return IsForked(EWASMBlock, num); }

params::GasTable ChainConfig::GasTable(const BlockNumber&) const { return CorvexGasTable; }

params::Rules ChainConfig::Rules(const BlockNumber&) const {
  // The params:: prefix is needed, since plain Rules names the method inside its own body.
  return params::Rules{ChainID ? mpz_class(*ChainID) : mpz_class(0)};
}

std::optional<ConfigCompatError> ChainConfig::CheckCompatible(const ChainConfig&, uint64_t) const {
  return std::nullopt;
}

std::string ChainConfig::String() const {
  // Ethash wins when both engines are set, although MarshalJSON writes both.
  std::string engine = Ethash ? Ethash->String() : Clique ? Clique->String() : "unknown";
  return fmt::format(
      "{{ChainID: {} Homestead: {} DAO: {} DAOSupport: {} EIP150: {} EIP155: {} EIP158: {} "
      "Byzantium: {} Constantinople: {} Engine: {}}}",
      NumText(ChainID), NumText(HomesteadBlock), NumText(DAOForkBlock),
      DAOForkSupport ? "true" : "false", NumText(EIP150Block), NumText(EIP155Block),
      NumText(EIP158Block), NumText(ByzantiumBlock), NumText(ConstantinopleBlock), engine);
}

std::string ChainConfig::MarshalJSON() const {
  // chainId is written even when absent, so every later key can start with a comma without
  // checking whether it is the first.
  std::string out = "{\"chainId\":" + (ChainID ? ChainID->get_str(10) : std::string("null"));
  auto num = [&](const char* key, const BlockNumber& n) {
    if (n) out += fmt::format(",\"{}\":{}", key, n->get_str(10));
  };
  num("homesteadBlock", HomesteadBlock);
  num("daoForkBlock", DAOForkBlock);
  if (DAOForkSupport) out += ",\"daoForkSupport\":true";
  num("eip150Block", EIP150Block);
  out += ",\"eip150Hash\":\"" + EIP150Hash.Hex() + "\"";
  num("eip155Block", EIP155Block);
  num("eip158Block", EIP158Block);
  num("byzantiumBlock", ByzantiumBlock);
  num("constantinopleBlock", ConstantinopleBlock);
  num("ewasmBlock", EWASMBlock);
  if (Ethash) out += ",\"ethash\":{}";
  if (Clique)
    out += fmt::format(",\"clique\":{{\"period\":{},\"epoch\":{}}}", Clique->Period, Clique->Epoch);
  out += "}";
  return out;
}

Status ChainConfig::UnmarshalJSON(std::string_view json) {
  // Starting from a copy means keys missing from the JSON keep their present values, and a failed
  // parse leaves this record untouched.
  ChainConfig next = *this;
  ConfigReader reader(&next);
  const bool ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader);
  if (!ok) {
    return Fail(reader.error().empty() ? "params: invalid chain configuration JSON"
                                       : reader.error());
  }
  *this = std::move(next);
  return {};
}

}  // namespace corvex::vm::params
