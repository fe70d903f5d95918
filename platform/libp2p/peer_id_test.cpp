/*
 * Checks peer IDs against fixed vectors, freshly generated keys and malformed input, then the
 * base32, CID and multihash helpers beneath them. The vectors pin exact bytes and text, while the
 * generated keys show that the form of an ID follows from the key type alone. The refusal tests
 * feed Parse and FromBytes separately, since Parse has text checks of its own before it reaches
 * FromBytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "platform/libp2p/cid.h"
#include "platform/libp2p/multibase.h"
#include "platform/libp2p/multihash.h"
#include "platform/libp2p/peer_id.h"
#include "platform/testkit/testkit.h"

namespace corvex::libp2p {
namespace {

using corvex::testkit::FromHex;
using corvex::testkit::ToHex;

const auto& PeerIdBytes = corvex::testkit::HexToBytes;
const auto& PeerIdHex = corvex::testkit::BytesToHex;

// Runs each vector in the directions its data allows: key to ID and back where the key is known,
// and text to bytes to text for all of them.
TEST(PeerId, ReferenceVectors) {
  struct Case {
    const char* key;  // PublicKey protobuf, or "" when only the ID is known
    const char* id_hex;
    const char* base58;
    const char* cid;
  };
  const Case cases[] = {
      {"080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
       "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
       "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
       "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6"},
      {"08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",
       "002508021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",
       "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY",
       "bafzaajiiaijcca3xo7uzjzcsyilaj6i54cj44qk7kqzpoao5rti2pjx6udtdbp6kte"},
      {"", "1220b6c8a8c0a3105fc27afca4fb1173791f038e4343fd56b7c67b616dbc30a04ccd",
       "QmaeANgBs1DTSxWSrPPtobgQuxW8XTfsS4ydbK4rCHzqxG",
       "bafzbeifwzcumbiyql7bhv7fe7mixg6i7aohegq75k234m63bnw6dbicmzu"},
      {"", "12209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9",
       "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
       "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base58);
    // The hashed vectors carry no key, because a key cannot be recovered from its digest; they are
    // tested through their text only.
    if (*c.key) {
      auto key = crypto::PublicKey::Unmarshal(PeerIdBytes(c.key));
      ASSERT_TRUE(key) << key.error().message();
      auto id = PeerId::FromPublicKey(*key);
      EXPECT_EQ(PeerIdHex(id.bytes()), c.id_hex);
      EXPECT_TRUE(id.Matches(*key));
      auto extracted = id.ExtractPublicKey();
      ASSERT_TRUE(extracted);
      // Marshalling the extracted key must give the very protobuf that went in, or the ID made
      // from it would differ.
      EXPECT_EQ(PeerIdHex(extracted->Marshal()), c.key);
    }
    // Both spellings must lead to the same bytes, and an ID does not remember which one it was
    // read from: it prints either.
    for (const char* text : {c.base58, c.cid}) {
      auto id = PeerId::Parse(text);
      ASSERT_TRUE(id) << text << ": " << id.error().message();
      EXPECT_EQ(PeerIdHex(id->bytes()), c.id_hex);
      EXPECT_EQ(id->ToString(), c.base58);
      EXPECT_EQ(id->ToCidString(), c.cid);
    }
  }
  auto rsa_id = PeerId::Parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(rsa_id);
  // This ID starts with 0x12, not the identity code, so there is no key to read out of it.
  EXPECT_FALSE(rsa_id->ExtractPublicKey());
}

// The prefixes and lengths can be fixed although the keys are random, because the leading bytes of
// each form are constant and its total size is too.
TEST(PeerId, KeysGiveTheIdFormOfTheirSize) {
  for (auto t : {crypto::KeyType::kEd25519, crypto::KeyType::kSecp256k1, crypto::KeyType::kRsa}) {
    auto k = crypto::PrivateKey::Generate(t);
    ASSERT_TRUE(k);
    auto id = PeerId::FromPublicKey(k->public_key());
    std::string text = id.ToString();
    switch (t) {
      case crypto::KeyType::kEd25519:
        EXPECT_EQ(text.substr(0, 8), "12D3KooW");
        // 38 bytes of multihash come to 52 base58 characters; the secp256k1 form has a key one
        // byte longer and takes 53.
        EXPECT_EQ(text.size(), 52u);
        EXPECT_EQ(id.ToCidString().substr(0, 6), "bafzaa");
        break;
      case crypto::KeyType::kSecp256k1:
        EXPECT_EQ(text.substr(0, 8), "16Uiu2HA");
        EXPECT_EQ(text.size(), 53u);
        break;
      default:
        EXPECT_EQ(text.substr(0, 2), "Qm");
        // A sha2-256 multihash has 34 bytes (12 20 and the digest) whatever the size of the RSA
        // key.
        EXPECT_EQ(text.size(), 46u);
        EXPECT_EQ(id.ToCidString().substr(0, 7), "bafzbei");
        EXPECT_FALSE(id.ExtractPublicKey());
    }
    EXPECT_TRUE(id.Matches(k->public_key()));
    // The second key has the same type, so both IDs share their form and prefix and differ only in
    // the key or digest.
    auto other = crypto::PrivateKey::Generate(t);
    EXPECT_FALSE(id.Matches(other->public_key()));
    auto parsed = PeerId::Parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, id);
  }
}

TEST(PeerId, RefusesTextsAndBytesThatNameNoPeer) {
  // The rows stop at different steps of Parse: the empty text at the length check, those starting
  // "z", "B" and "m" at the prefix check, the dag-pb one at the codec check, and "1111" only in
  // FromBytes, as it is valid base58.
  const char* texts[] = {
      "",
      "1111",                                              // zeros: no multihash
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",     // cut short
      "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p0",  // 0 is not base58
      "zQmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",   // multibase base58 of a v0 CID
      "bafybeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",  // codec dag-pb
      "Bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe",  // upper-case prefix
      "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqx",   // base32 cut inside a byte
      "mAXASIJ3/Oxe",                                      // base64: not read
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto id = PeerId::Parse(t);
    ASSERT_FALSE(id);
    // The kind must hold even where the failure began in base58 or CID decoding, since Parse wraps
    // those errors.
    EXPECT_TRUE(id.error().Is(kErrPeerId));
  }
  // At 300 characters this is over the limit of 256 and is refused before any decoding.
  EXPECT_FALSE(PeerId::Parse(std::string(300, '1')));
  // These go straight to FromBytes, so no text check can refuse them first. In 1220 00 the length
  // byte promises 32 digest bytes and one follows; in 1221 length and digest agree at 33 bytes,
  // which no SHA-256 digest has.
  const char* bytes[] = {
      "",
      "1220" "00",                      // sha2-256 of one byte
      "1221" "9dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b900",
      "1320" "9dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9",  // sha2-512 code
      "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce2",  // short
      "0024080212201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",  // not secp
      "00261220" "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e",
      "0026" "1220" "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e" "0801",
  };
  for (const char* hex : bytes) {
    SCOPED_TRACE(hex);
    EXPECT_FALSE(PeerId::FromBytes(PeerIdBytes(hex)));
  }
  // A hash for a map.
  std::unordered_set<PeerId> set;
  // Equality and the hash both work on the multihash bytes, so an ID put in from base58 text is
  // found again from its CID text.
  set.insert(*PeerId::Parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"));
  EXPECT_EQ(set.count(*PeerId::Parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe")), 1u);
}

TEST(Multiformats, Base32AndCids) {
  // RFC 4648 section 10, lower case without padding.
  const std::pair<const char*, const char*> b32[] = {
      {"", ""},          {"f", "my"},         {"fo", "mzxq"},         {"foo", "mzxw6"},
      {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"},
  };
  for (const auto& [plain, enc] : b32) {
    std::vector<uint8_t> p(plain, plain + strlen(plain));
    EXPECT_EQ(Base32Encode(p), enc);
    auto d = Base32Decode(enc);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, p);
  }
  // Besides upper case, padding and the digit 1, leftover bits must be zero. "mz" holds 10 bits,
  // one byte and the spare bits 01, whereas "my" ends in 00; "mzxw6yr" likewise differs from the
  // valid "mzxw6yq" only in a spare bit. A lone "m" has 5 bits, too few for a byte.
  for (const char* bad : {"MZXW6", "mzxw6===", "mz", "m", "mzxw61", "mzxw6yr"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base32Decode(bad));
  }
  auto digest = PeerIdBytes("9dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9");
  Cid raw{1, kRawCodec, EncodeMultihash(kSha2_256Code, digest)};
  // The binary form is the version 01, the raw codec 55, then the multihash unchanged.
  EXPECT_EQ(PeerIdHex(raw.Bytes()), "015512209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9");
  auto back = Cid::Parse(raw.ToString());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, raw);
  // The text prefix comes from the version and codec: 01 55 begins with the 5-bit groups 0, 5 and
  // 10, which are "afk" after the base32 mark "b".
  EXPECT_EQ(raw.ToString().substr(0, 4), "bafk");
  // A version 0 CID is a bare base58 sha2-256 multihash with no room for a codec, so dag-pb is
  // implied, and it must print without a multibase prefix.
  auto v0 = Cid::Parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->version, 0u);
  EXPECT_EQ(v0->codec, kDagPbCodec);
  EXPECT_EQ(v0->ToString(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  for (const char* bad : {"", "b", "bafk", "x123", "b" "aiaaaaaa"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Cid::Parse(bad));
  }
  // The well-known SHA-256 test vector for "abc", behind the 12 20 header.
  auto sha = Sha256Multihash(std::vector<uint8_t>{'a', 'b', 'c'});
  EXPECT_EQ(PeerIdHex(sha), "1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto mh = ParseMultihash(sha);
  ASSERT_TRUE(mh);
  EXPECT_EQ(mh->code, kSha2_256Code);
}

}  // namespace
}  // namespace corvex::libp2p
