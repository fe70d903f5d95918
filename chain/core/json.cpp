/*
 * Parses, writes and reads JSON values while keeping integers of any length exact up to the
 * parser's number range. Parse feeds the text through ExactParser, which stores an integer too
 * long for 64 bits as a tagged binary value holding its digits; Dump finds these values and writes
 * the digits back. Member and the Read functions then take fields out of the parsed tree, and
 * their failures are worded by FieldTypeError, which describes the offending value through Kind.
 */
#include "chain/core/json.h"

#include <fmt/format.h>

#include <optional>

namespace corvex::core::json {

namespace {

// Numbers carry their text, so 1.5 is described as "number 1.5". Strings, arrays and objects use
// the library's own type names.
std::string Kind(const ordered_json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number " + Dump(v);
  return v.type_name();
}

// Folds just A to Z by adding 32, the distance to the lower-case letter. Bytes of non-ASCII
// characters must match exactly.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Stores the characters themselves, not their numeric value: "12" becomes the bytes 0x31 0x32. The
// text is not checked here, so the caller must pass valid digits, which Dump later writes
// unquoted.
ordered_json BigInteger(std::string_view digits) {
  return ordered_json::binary(std::vector<uint8_t>(digits.begin(), digits.end()),
                              kBigIntegerSubtype);
}

// The pointer leads into v, so it holds only while v lives and is not changed.
const std::vector<uint8_t>* BigIntegerDigits(const ordered_json& v) {
  if (!v.is_binary()) return nullptr;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kBigIntegerSubtype) return nullptr;
  return &b;
}

namespace {

std::string DumpLeaf(const ordered_json& j) {
  // The arguments ask for no indentation, no escaping of non-ASCII characters, and a replacement
  // character in place of invalid UTF-8 instead of an exception.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool HoldsBigInteger(const ordered_json& j) {
  if (BigIntegerDigits(j)) return true;
  if (!j.is_structured()) return false;
  for (const ordered_json& e : j) {
    if (HoldsBigInteger(e)) return true;
  }
  return false;
}

// Mirrors the library's compact layout, with big integers tested first because DumpLeaf would
// write them as binary objects.
void DumpTo(const ordered_json& j, std::string& out) {
  if (const std::vector<uint8_t>* digits = BigIntegerDigits(j)) {
    out.append(digits->begin(), digits->end());
  } else if (j.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ',';
      first = false;
      // Wrapping the key in a JSON value gives it the same quoting and escaping as any other
      // string.
      out += DumpLeaf(ordered_json(it.key()));
      out += ':';
      DumpTo(it.value(), out);
    }
    out += '}';
  } else if (j.is_array()) {
    out += '[';
    for (size_t i = 0; i < j.size(); ++i) {
      if (i) out += ',';
      DumpTo(j[i], out);
    }
    out += ']';
  } else {
    out += DumpLeaf(j);
  }
}

// Tells 18446744073709551616 from 1.0 or 1e3, which stay doubles. A lone "-" is no integer.
bool IsIntegerLiteral(const std::string& s) {
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The DOM builder with two changes: an integer literal that did not fit 64 bits (the
// lexer hands it over as a double, with its text) becomes a big integer, and a parse
// error is kept as a value instead of thrown.
class ExactParser : public nlohmann::detail::json_sax_dom_parser<ordered_json> {
 public:
  // Passing false stops the base builder from throwing on parse errors.
  explicit ExactParser(ordered_json& root) : json_sax_dom_parser(root, false) {}

  // The base method is not virtual; this one is found because sax_parse calls the handler by its
  // concrete type.
  bool number_float(number_float_t val, const string_t& text) {
    if (IsIntegerLiteral(text)) {
      binary_t digits(std::vector<uint8_t>(text.begin(), text.end()), kBigIntegerSubtype);
      return json_sax_dom_parser::binary(digits);
    }
    return json_sax_dom_parser::number_float(val, text);
  }

  // Drops the library's leading "[json.exception...] " tag and keeps the readable rest. Returning
  // false ends the parse.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    std::string text = ex.what();
    if (size_t p = text.find("] "); text.rfind("[json.exception.", 0) == 0 && p != text.npos) {
      text.erase(0, p + 2);
    }
    error_ = std::move(text);
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  std::optional<std::string> error_;
};

}  // namespace

std::string Dump(const ordered_json& j) {
  // A tree without big integers goes to the library in one piece.
  if (!HoldsBigInteger(j)) return DumpLeaf(j);
  std::string out;
  DumpTo(j, out);
  return out;
}

Expected<ordered_json> Parse(std::string_view text) {
  ordered_json root;
  ExactParser sax(root);
  bool ok = false;
  try {
    ok = ordered_json::sax_parse(text, &sax);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(std::string("json: ") + e.what()));
  }
  // Either sign of failure is enough to refuse, so a partly built root is never returned.
  if (!ok || sax.error()) return Fail(Error("json: " + sax.error().value_or("invalid JSON")));
  return root;
}

const ordered_json* Member(const ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact name wins even when it comes later: in {"block":1,"Block":2} the key "Block" finds
  // 2, while "BLOCK" falls through to the loop and finds 1.
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (SameIgnoringCase(it.key(), key)) return &*it;
  }
  return nullptr;
}

Error FieldTypeError(const ordered_json& v, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}", Kind(v),
                           field, type));
}

Error ValueTypeError(const ordered_json& v, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", Kind(v), type));
}

Status ReadUint(const ordered_json& v, std::string_view field, std::string_view type,
                uint64_t max, uint64_t* out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned() && v.get<uint64_t>() <= max) {
    *out = v.get<uint64_t>();
    return {};
  }
  // Covers values stored as signed, such as those built from a C++ int. A negative one stops at
  // the first test, before the cast could turn it into a huge unsigned number.
  if (v.is_number_integer() && v.get<int64_t>() >= 0 &&
      static_cast<uint64_t>(v.get<int64_t>()) <= max) {
    *out = static_cast<uint64_t>(v.get<int64_t>());
    return {};
  }
  return Fail(FieldTypeError(v, field, type));
}

Status ReadUint32s(const ordered_json& v, std::string_view field, std::vector<uint32_t>* out) {
  // Filled apart from *out, which is replaced only after every element has passed.
  std::vector<uint32_t> items;
  if (!v.is_null()) {
    if (!v.is_array()) return Fail(FieldTypeError(v, field, "[]uint32"));
    items.reserve(v.size());
    for (const ordered_json& e : v) {
      uint64_t x = 0;
      // ReadUint accepts null and leaves x at 0, so a null element has to be refused here or it
      // would count as a zero.
      if (e.is_null() || !ReadUint(e, field, "uint32", UINT32_MAX, &x)) {
        return Fail(FieldTypeError(e, field, "uint32"));
      }
      items.push_back(static_cast<uint32_t>(x));
    }
  }
  *out = std::move(items);
  return {};
}

}  // namespace corvex::core::json
