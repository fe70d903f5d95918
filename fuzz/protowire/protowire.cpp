// The protobuf wire core on outside input: the field reader, the table decoder (with a
// table that has every wire type and a packed field), and both varint readers. The fields
// the reader returns must tile the input exactly, and every varint accepted must re-encode
// to the bytes it came from when it was minimal.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/protowire/table.h"
#include "platform/protowire/wire.h"
#include "platform/protowire/writer.h"

namespace pw = corvex::protowire;

namespace {

constexpr pw::FieldSpec kFields[] = {
    {1, pw::WireType::kVarint, "A", true}, {2, pw::WireType::kBytes, "B"},
    {3, pw::WireType::kFixed64, "C"},      {4, pw::WireType::kFixed32, "D"},
    {5, pw::WireType::kStartGroup, "E"},
};
constexpr pw::MessageSpec kSpec{"Fuzz", kFields};

void CheckVarints(std::span<const uint8_t> in) {
  size_t pos = 0;
  uint64_t v;
  if (pw::ReadUvarint(in, &pos, &v)) {
    // The unsigned-varint reader takes the shortest form only, so it must write back the same.
    uint8_t buf[pw::kMaxVarintBytes];
    uint8_t* end = pw::PutVarint(buf, v);
    if (static_cast<size_t>(end - buf) != pos || memcmp(buf, in.data(), pos) != 0) abort();
    if (pw::VarintSize(v) != pos) abort();
  }
  pos = 0;
  if (pw::ReadVarint(in, &pos, &v)) {
    if (pos == 0 || pos > pw::kMaxVarintBytes) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::span<const uint8_t> in(data, size);
  CheckVarints(in);

  // The reader's fields lie end to end from the first byte.
  pw::FieldReader r(in);
  size_t covered = 0;
  pw::Field f;
  while (true) {
    auto more = r.Next(&f);
    if (!more || !*more) break;
    if (f.raw.data() != in.data() + covered || f.raw.empty()) abort();
    covered += f.raw.size();
    if (covered != r.position() || covered > size) abort();
    if (f.type == pw::WireType::kBytes) {
      if (f.bytes.data() < f.raw.data() ||
          f.bytes.data() + f.bytes.size() != f.raw.data() + f.raw.size())
        abort();
    }
  }

  // Decoding with a table, then writing back what was read, reads back to the same fields.
  std::vector<uint8_t> out;
  pw::Writer w(&out);
  size_t fields = 0;  // as written back: a packed field becomes one field per value
  auto st = pw::DecodeMessage(in, kSpec, [&](int index, const pw::Field& field) -> corvex::Status {
    if (index == 0 && field.type == pw::WireType::kBytes) {
      auto p = pw::ForEachPackedVarint(field.bytes, [&](uint64_t v) {
        w.Varint(1, v);
        fields++;
      });
      if (!p) {
        return p;
      }
      return {};
    }
    w.Raw(field.raw);
    fields++;
    return {};
  });
  if (st) {
    size_t again = 0;
    auto st2 = pw::DecodeMessage(out, kSpec, [&](int, const pw::Field&) -> corvex::Status {
      again++;
      return {};
    });
    if (!st2 || again != fields) abort();
  }
  return 0;
}
