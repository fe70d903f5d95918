// The two ways a hex or decimal form is read from JSON text agree: UnmarshalJSON of the raw
// text, and nlohmann's parse followed by from_json with the document's RawStrings in scope.
// Escapes inside the quotes are never interpreted, on either path.

#include "chain/common/json_raw.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "chain/common/address.h"
#include "chain/common/bytes.h"
#include "chain/common/hash.h"
#include "chain/common/hexutil.h"
#include "chain/common/json_number.h"

namespace corvex::common {
namespace {

using json_internal::RawStrings;
using json_internal::RawStringsScope;

// The outcome of one path: "" when accepted with the value written back as `written`,
// else the error text.
struct Outcome {
  std::string error;
  std::string written;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{error: \"" << o.error << "\", written: " << o.written << "}";
}

template <typename T>
Outcome ByUnmarshalJSON(const std::string& text) {
  T v{};
  Status st = v.UnmarshalJSON(text);
  if (!st) return {st.error().message(), ""};
  return {"", nlohmann::json(v).dump()};
}

template <typename T>
Outcome ByFromJson(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text);
  RawStrings raw(text, doc);
  RawStringsScope scope(&raw);
  try {
    T v = doc.get<T>();
    return {"", nlohmann::json(v).dump()};
  } catch (const nlohmann::json::type_error& e) {
    // nlohmann puts "[json.exception.type_error.302] " in front of the decoder's text.
    std::string what = e.what();
    return {what.substr(what.find("] ") + 2), ""};
  }
}

struct Reader {
  std::function<Outcome(const std::string&)> unmarshal, from_json;
};
template <typename T>
Reader For() {
  return {ByUnmarshalJSON<T>, ByFromJson<T>};
}

TEST(JsonRaw, BothPathsAgreeAndInterpretNoEscape) {
  const std::string zeros31(62, '0');
  const struct {
    const char* type;
    Reader reader;
    std::string text;
    Outcome want;
  } cases[] = {
      {"hexutil.Bytes", For<hexutil::Bytes>(), R"("0x00ff")", {"", R"("0x00ff")"}},
      {"hexutil.Bytes",
       For<hexutil::Bytes>(),
       R"("0x\u0030\u0030ff")",
       {"json: cannot unmarshal invalid hex string into value of type hexutil.Bytes", ""}},
      {"hexutil.Bytes",
       For<hexutil::Bytes>(),
       R"("\u0030x00")",
       {"json: cannot unmarshal hex string without 0x prefix into value of type hexutil.Bytes",
        ""}},
      {"hexutil.Big",
       For<hexutil::Big>(),
       R"("0x\u0031")",
       {"json: cannot unmarshal invalid hex string into value of type hexutil.Big", ""}},
      {"hexutil.Big", For<hexutil::Big>(), R"("0x1f")", {"", R"("0x1f")"}},
      {"hexutil.Uint64",
       For<hexutil::Uint64>(),
       R"("0x\u0031")",
       {"json: cannot unmarshal invalid hex string into value of type hexutil.Uint64", ""}},
      {"hexutil.Uint",
       For<hexutil::Uint>(),
       R"("0x\u0031")",
       {"json: cannot unmarshal invalid hex string into value of type hexutil.Uint", ""}},
      {"common.Hash",
       For<Hash>(),
       "\"0x" + std::string(58, '0') + "\\u0030\"",
       {"json: cannot unmarshal invalid hex string into value of type common.Hash", ""}},
      {"common.Hash", For<Hash>(), "\"0x" + zeros31 + "01\"", {"", "\"0x" + zeros31 + "01\""}},
      {"common.Address",
       For<Address>(),
       "\"0x\\u0030" + std::string(34, '0') + "\"",
       {"json: cannot unmarshal invalid hex string into value of type common.Address", ""}},
      {"common.JSONBig", For<JSONBig>(), R"("\u002d12")", {"Failed to parse big.Int", ""}},
      {"common.JSONBig", For<JSONBig>(), R"("-12")", {"", R"("-12")"}},
      {"common.JSONUint64",
       For<JSONUint64>(),
       R"("1\u0032")",
       {R"(parsing "1\u0032": invalid syntax)", ""}},
      // common.Bytes travels as a plain JSON string (Base64), whose escapes JSON defines.
      {"common.Bytes", For<Bytes>(), R"("AP\u0038=")", {"", R"("AP8=")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    EXPECT_EQ(c.reader.unmarshal(c.text), c.want) << "UnmarshalJSON";
    EXPECT_EQ(c.reader.from_json(c.text), c.want) << "parse and from_json";
  }
}

struct Pair {
  hexutil::Bytes data;
  std::vector<Hash> hashes;
};
void from_json(const nlohmann::json& j, Pair& p) {
  j.at("data").get_to(p.data);
  j.at("hashes").get_to(p.hashes);
}

// Records and lists reach their members' nodes inside the document, so nesting keeps the
// raw text; a repeated key leaves the raw text of the value the document kept.
TEST(JsonRaw, NestedMembersAndRepeatedKeys) {
  const std::string h = "\"0x" + std::string(64, '1') + "\"";
  const std::string escaped_h = "\"0x" + std::string(63, '1') + "\\u0031\"";
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", R"({"data":"0x01","hashes":[)" + h + "," + h + "]}", true},
      {"escape in a list", R"({"data":"0x01","hashes":[)" + h + "," + escaped_h + "]}", false},
      {"escape in a member", R"({"data":"0x\u00301","hashes":[]})", false},
      {"repeated key, last plain", R"({"data":"0x\u00301","data":"0x01","hashes":[]})", true},
      {"repeated key, last escaped", R"({"data":"0x01","data":"0x\u00301","hashes":[]})", false},
      {"repeated key over an object",
       R"({"data":{"x":"\u0030"},"data":"0x01","hashes":["a\n"],"hashes":[]})", true},
      {"escaped key", R"({"d\u0061ta":"0x01","hashes":[)" + h + "]}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json doc = nlohmann::json::parse(c.text);
    RawStrings raw(c.text, doc);
    RawStringsScope scope(&raw);
    Pair p;
    bool ok = true;
    try {
      doc.get_to(p);
    } catch (const nlohmann::json::type_error& e) {
      ok = false;
      EXPECT_NE(std::string(e.what()).find("cannot unmarshal hex string"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(JsonRaw, ScopesNestAndEnd) {
  const std::string text = R"("0x\u0030\u0030")";
  nlohmann::json doc = nlohmann::json::parse(text);
  RawStrings raw(text, doc);
  EXPECT_EQ(json_internal::CurrentRawStrings(), nullptr);
  {
    RawStringsScope outer(&raw);
    {
      RawStringsScope inner(nullptr);
      // Without raw text the parsed value is all there is.
      EXPECT_EQ(doc.get<hexutil::Bytes>(), hexutil::Bytes({0}));
    }
    EXPECT_EQ(json_internal::CurrentRawStrings(), &raw);
    EXPECT_THROW(doc.get<hexutil::Bytes>(), nlohmann::json::type_error);
  }
  EXPECT_EQ(json_internal::CurrentRawStrings(), nullptr);
}

}  // namespace
}  // namespace corvex::common
