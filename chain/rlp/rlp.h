// Recursive Length Prefix: the codec every chain record is hashed, signed, stored and
// sent with. Include this header; the others are its parts.
//
//   Expected<std::vector<uint8_t>> b = rlp::EncodeToBytes(v);
//   Status st = rlp::Encode(writer, v);
//   Status st = rlp::DecodeBytes(bytes, &v);     // exactly one value
//   Status st = rlp::Decode(reader, &v);         // one value, rest left unread
//   rlp::Stream s(&reader, limit);               // item by item: Kind, List, Uint, ...
//   rlp::Split(bytes) / SplitList / SplitString / CountValues   // raw, no copies
//
// ---- How a record declares its encoding ----
//
// A record is encoded as the list of its declared fields, in order. One declaration,
// at namespace scope right after the type and in its namespace, names the record's
// type name as error texts print it ("core.Vote") and its public fields in declaration
// order;
// a field with options is written (Name, "options"):
//
//   struct Vote {
//     uint64_t Height;
//     common::Hash Block;                  // a 32-byte array (derived from std::array)
//     std::optional<mpz_class> Stake;      // a big integer that may be absent
//     std::unique_ptr<Vote> Prev;          // a record that may be absent, may nest itself
//     rlp::Any Extra;                      // any RLP value, kept as read
//     std::vector<Sig> Sigs;               // a list of records
//    private:
//     int cache_;                          // not declared, so not encoded
//   };
//   CORVEX_RLP_RECORD(Vote, "core.Vote", Height, Block, (Stake, "nil"), (Prev, "nil"), Extra,
//                     (Sigs, "tail"));
//
// Options, comma-separated: "-" leaves the field out both ways; "nil" makes an empty
// string (80) or empty list (C0) decode as a null pointer; "tail" (last field, a
// std::vector) writes the elements as further items of the record's own list and reads
// every item left in it. The macro checks the options, the place and type of "tail" and
// the field types when it compiles. The fields' types follow the mapping of types.h;
// a type that is not a record but appears in error texts gives itself a name with
//   CORVEX_RLP_NAME(Hash, "common.Hash");
//
// The field types (types.h has the full table):
//   a value that may be absent: std::optional<T>; std::unique_ptr<T> where a record
//                  reaches itself; std::shared_ptr<T> where the value is shared. Error
//                  texts name all three "*T".
//   big integer    mpz_class (gmpxx), unsigned on the wire.
//   fixed bytes    any type publicly derived from std::array<uint8_t, N>.
//   byte string    std::vector<uint8_t> or a type publicly derived from it.
//   any value      rlp::Any, which keeps the encoded item as read.
//   a polymorphic value: std::shared_ptr<I>, I derived from rlp::Interface; each
//                  implementation writes itself (rlp::EncodeRecord helps), and the
//                  owning record decodes it with its own DecodeRLP.
//
// A type with a form of its own defines, as members,
//   Status EncodeRLP(rlp::Writer& w) const;   // write the whole encoding to w
//   Status DecodeRLP(rlp::Stream& s);         // read one item from s
// and these take precedence over everything above (a Hash-like array type with its own
// form is not a byte array). Inside EncodeRLP, rlp::Encode(w, x) appends to the same
// buffer. A type must be decodable to be encodable: a type with EncodeRLP and no
// DecodeRLP is usable only when its plain form can be decoded.
//
// Thread safety: see encode.h, decode.h and stream.h.
#pragma once

#include "chain/rlp/any.h"
#include "chain/rlp/decode.h"
#include "chain/rlp/encbuf.h"
#include "chain/rlp/encode.h"
#include "chain/rlp/errors.h"
#include "chain/rlp/io.h"
#include "chain/rlp/raw.h"
#include "chain/rlp/record.h"
#include "chain/rlp/stream.h"
#include "chain/rlp/types.h"
