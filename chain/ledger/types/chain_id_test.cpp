// MapChainID across the two fork heights, and the subchain-ID reader's refusals.
#include "chain/ledger/types/chain_id.h"

#include <gtest/gtest.h>

#include <string>

#include "chain/common/big_forms.h"
#include "chain/crypto/keys/keccak.h"

namespace corvex::ledger::types {
namespace {

// Hashes the string directly instead of through MapChainIDWithoutOffset, so the expected values do
// not come from the function under test.
mpz_class KeccakNumber(const std::string& s) {
  return crypto::Keccak256(
             std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()))
      .Big();
}

TEST(MapChainID, TableAcrossForkHeights) {
  const mpz_class sub = KeccakNumber("qrsub1000");
  const mpz_class cased = KeccakNumber("MaiNNet");
  struct Case {
    std::string id;
    uint64_t height;
    mpz_class want;
  };
  // The forks are probed at the last block before them and the first block at them: 11354819 and
  // 11354820, 17790755 and 17790756. MaiNNet shows that names match by exact case and otherwise
  // get hashed. qrsub+1000 passes since the parser takes a leading plus, and the last row is 2^63
  // - 1, the largest subchain number.
  const Case cases[] = {
      {"mainnet", 0, 1},
      {"mainnet", 11354819, 1},
      {"mainnet", 11354820, 361},
      {"mainnet", 17790756, 361},
      {"testnet_halvern", 1, 3},
      {"testnet_trindle", 1, 4},
      {"testnet", 1, 5},
      {"testnet", 20000000, 365},
      {"privatenet", 11354819, 6},
      {"privatenet", 11354820, 366},
      {"MaiNNet", 1, cased},
      {"MaiNNet", 11354820, cased + 360},
      {"qrsub1000", 11354819, sub},
      {"qrsub1000", 17790755, sub + 360},
      {"qrsub1000", 17790756, 1000},
      {"qrsub+1000", 17790756, 1000},
      {"qrsub9223372036854775807", 17790756, mpz_class("9223372036854775807")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " at " + std::to_string(c.height));
    EXPECT_EQ(MapChainID(c.id, c.height), c.want);
  }
  // Strings that are no subchain ID keep the offset Keccak number at every height.
  for (std::string id : {"qrsub999", "qrsub0123", "qrsub", "qrsubx1", "qrsub-1000",
                         "qrsub99999999999999999999", "QRSUB1000"}) {
    // The last two heights lie at or past the second fork, where the subchain reader runs and its
    // refusal must fall through to the offset number.
    SCOPED_TRACE(id);
    EXPECT_EQ(MapChainID(id, 10), KeccakNumber(id));
    EXPECT_EQ(MapChainID(id, 11354820), KeccakNumber(id) + 360);
    EXPECT_EQ(MapChainID(id, 17790756), KeccakNumber(id) + 360);
    EXPECT_EQ(MapChainID(id, UINT64_MAX), KeccakNumber(id) + 360);
  }
}

TEST(MapChainID, SubchainReaderSaysWhy) {
  struct Case {
    std::string id;
    std::string error;
  };
  // Refusals by the decimal parser quote the text after the prefix, such as x1, while the others
  // quote the whole ID. 9223372036854775808 is 2^63, one past the largest int64_t.
  const Case cases[] = {
      {"mainnet", "invalid subchain ID prefix: mainnet"},
      {"qrsub", "subchain ID too short: qrsub"},
      {"qrsub0123", "the leading digit of the subchain ID should not be zero: qrsub0123"},
      {"qrsub999", "subchain ID too small: qrsub999"},
      {"qrsub-5000", "subchain ID too small: qrsub-5000"},
      {"qrsubx1", "strconv.ParseInt: parsing \"x1\": invalid syntax"},
      {"qrsub12a", "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {"qrsub+", "strconv.ParseInt: parsing \"+\": invalid syntax"},
      {"qrsub9223372036854775808",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = ExtractSubchainID(c.id);
    // Has to stop the test on an unexpected success, since error() below is meaningful only when
    // no value is held.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  auto ok = ExtractSubchainID("qrsub4242");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 4242);
}

}  // namespace
}  // namespace corvex::ledger::types
