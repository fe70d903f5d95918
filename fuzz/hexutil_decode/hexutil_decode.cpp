// The text and JSON decoders of the value types, fed outside input as it arrives over RPC:
// the "0x" data and number forms, the fixed-size Hash and Address, the quoted decimals and
// the Base64 byte strings. None may crash, and whatever decodes must write back as the
// canonical form of its input and decode again to the same value.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chain/common/address.h"
#include "chain/common/bytes.h"
#include "chain/common/hash.h"
#include "chain/common/hex.h"
#include "chain/common/hexutil.h"
#include "chain/common/json_number.h"

namespace {

using namespace corvex::common;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The input as the encoder would write it: "0x" and lower-case digits.
std::string Canonical(std::string_view text) {
  std::string out = "0x";
  for (char c : text.substr(2)) out += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  return out;
}

template <typename T>
void NumberRoundTrip(std::string_view text) {
  T v;
  if (!v.UnmarshalText(text)) return;
  std::string written = v.MarshalText();
  if (!text.empty()) Check(written == Canonical(text));
  T back;
  Check(back.UnmarshalText(written).has_value());
  Check(back.MarshalText() == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  hexutil::Bytes b;
  if (b.UnmarshalText(text)) {
    Check(text.empty() ? b.MarshalText() == "0x" : b.MarshalText() == Canonical(text));
  }
  (void)b.UnmarshalJSON(text);

  NumberRoundTrip<hexutil::Big>(text);
  NumberRoundTrip<hexutil::Uint64>(text);
  NumberRoundTrip<hexutil::Uint>(text);
  hexutil::Big big;
  (void)big.UnmarshalJSON(text);

  Hash h;
  if (h.UnmarshalText(text)) Check(h.Hex() == Canonical(text));
  (void)h.UnmarshalJSON(text);
  Address a;
  if (a.UnmarshalJSON(text)) {
    Address back;
    Check(back.UnmarshalText(a.Hex()).has_value() && back == a);
  }

  JSONBig jb;
  if (jb.UnmarshalText(text)) {
    JSONBig back;
    Check(back.UnmarshalText(jb.MarshalText()).has_value() && back.value == jb.value);
  }
  (void)jb.UnmarshalJSON(text);
  JSONUint64 ju;
  if (ju.UnmarshalJSON(text)) {
    JSONUint64 back;
    Check(back.UnmarshalText(ju.MarshalText()).has_value() && back.value == ju.value);
  }

  Bytes raw;
  if (raw.UnmarshalJSON(text)) {
    Bytes back;
    Check(back.UnmarshalJSON(raw.MarshalJSON()).has_value() && back == raw);
  }
  (void)FromHex(text);
  return 0;
}
