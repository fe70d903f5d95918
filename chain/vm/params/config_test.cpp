/*
 * Tests the chain configuration record: its fork questions, gas prices, rules, text form and JSON
 * form, and then the start-up constants built beside it. A configuration is filled in by hand or
 * copied from TestChainConfig, put through one operation, and compared with written-out values.
 * The tests of refused JSON compare MarshalJSON output before and after the failed parse, so they
 * see a change only in fields which that output carries. Tests that alter the test chain's
 * configuration work on a copy, because TestChainConfig returns a reference to one shared
 * constant.
 */
#include "chain/vm/params/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/common/hex.h"
#include "chain/vm/params/protocol.h"

namespace corvex::vm::params {
namespace {

TEST(ChainConfig, ForkTestsCompareAtOrBelowAndNeedBothNumbers) {
  ChainConfig c;
  c.HomesteadBlock = mpz_class(5);
  // The blocks tried at this edge are 10^23 - 1 and 10^23, which a double could not tell apart, so
  // the comparison has to be made on whole numbers.
  c.ConstantinopleBlock = mpz_class("100000000000000000000000");  // beyond 64 bits
  struct Case {
    BlockNumber num;
    bool homestead, constantinople;
  } cases[] = {
      {mpz_class(4), false, false},
      {mpz_class(5), true, false},
      {mpz_class(6), true, false},
      {mpz_class("99999999999999999999999"), true, false},
      {mpz_class("100000000000000000000000"), true, true},
      {std::nullopt, false, false},
  };
  for (const auto& k : cases) {
    // An absent block has no number to print, so it is tested before being dereferenced. Absent
    // means false for every fork, even the two that are set.
    SCOPED_TRACE(k.num ? k.num->get_str() : "absent");
    EXPECT_EQ(c.IsHomestead(k.num), k.homestead);
    EXPECT_EQ(c.IsConstantinople(k.num), k.constantinople);
    // Forks that are absent from the record never happen.
    EXPECT_FALSE(c.IsDAOFork(k.num));
    EXPECT_FALSE(c.IsEIP150(k.num));
    EXPECT_FALSE(c.IsEIP155(k.num));
    EXPECT_FALSE(c.IsEIP158(k.num));
    EXPECT_FALSE(c.IsByzantium(k.num));
    EXPECT_FALSE(c.IsEWASM(k.num));
  }
}

TEST(ChainConfig, GasTableRulesAndCompatibilityIgnoreTheBlock) {
  ChainConfig c = TestChainConfig();
  // Block 0, block 2^200 and no block at all must give the same table and chain ID, so neither may
  // come to depend on a fork test.
  for (const BlockNumber& n :
       {BlockNumber(mpz_class(0)), BlockNumber(mpz_class(1) << 200), BlockNumber(std::nullopt)}) {
    EXPECT_EQ(c.GasTable(n), CorvexGasTable);
    EXPECT_EQ(c.Rules(n).ChainID, 1);
  }
  const GasTable& t = CorvexGasTable;
  // Comparing with CorvexGasTable only shows that the configuration returns that table; this list
  // pins the prices themselves, so changing one in the header fails here.
  EXPECT_EQ((std::vector<uint64_t>{t.ExtcodeSize, t.ExtcodeCopy, t.ExtcodeHash, t.Balance, t.SLoad,
                                   t.Calls, t.Suicide, t.ExpByte, t.CreateBySuicide}),
            (std::vector<uint64_t>{700, 700, 400, 400, 200, 700, 5000, 50, 25000}));

  // The rules hold a copy: changing it leaves the configuration alone.
  params::Rules r = c.Rules(mpz_class(0));
  // The copy's ID becomes 42 while the configuration's own stays 1.
  r.ChainID += 41;
  EXPECT_EQ(*c.ChainID, 1);
  // Without a chain ID in the record, the rules report 0 and not an absent value.
  ChainConfig bare;
  EXPECT_EQ(bare.Rules(mpz_class(0)).ChainID, 0);

  // The two records differ in chain ID and in a Homestead block (0 against 7) that lies below the
  // 1000 passed in, and still no incompatibility is reported.
  ChainConfig other = c;
  other.ChainID = mpz_class(99);
  other.HomesteadBlock = mpz_class(7);
  EXPECT_FALSE(c.CheckCompatible(other, 1000).has_value());
}

TEST(ChainConfig, TextForms) {
  // Absent blocks print as <nil>. The text has no entry for EWASM or the EIP-150 hash, so those
  // two can be checked only through the JSON.
  EXPECT_EQ(TestChainConfig().String(),
            "{ChainID: 1 Homestead: 0 DAO: <nil> DAOSupport: false EIP150: 0 EIP155: 0 "
            "EIP158: 0 Byzantium: 0 Constantinople: <nil> Engine: ethash}");
  ChainConfig c;
  c.Clique = CliqueConfig{15, 30000};
  EXPECT_EQ(c.String(),
            "{ChainID: <nil> Homestead: <nil> DAO: <nil> DAOSupport: false EIP150: <nil> "
            "EIP155: <nil> EIP158: <nil> Byzantium: <nil> Constantinople: <nil> Engine: clique}");
  // With neither engine record set, the name falls back to unknown.
  c.Clique.reset();
  EXPECT_NE(c.String().find("Engine: unknown}"), std::string::npos);

  ConfigCompatError e{"Homestead fork block", mpz_class(10), mpz_class(20), 9};
  EXPECT_EQ(e.Error(),
            "mismatching Homestead fork block in database (have 10, want 20, rewindto 9)");
}

TEST(ChainConfig, JsonKeepsOrderLeavesOutAbsentValuesAndRoundTrips) {
  // An empty record still writes chainId, as null, and the zero hash. The other absent fields are
  // left out, and so is daoForkSupport while it is false.
  EXPECT_EQ(ChainConfig{}.MarshalJSON(),
            "{\"chainId\":null,\"eip150Hash\":"
            "\"0x0000000000000000000000000000000000000000000000000000000000000000\"}");
  ChainConfig c = TestChainConfig();
  c.DAOForkSupport = true;
  c.DAOForkBlock = mpz_class(1920000);
  c.EWASMBlock = mpz_class("123456789012345678901234567890");  // more than 64 bits
  // The copied record already has Ethash, so both engines are now set and the JSON must write
  // both.
  c.Clique = CliqueConfig{15, 30000};
  c.EIP150Hash = common::HexToHash("0x01");
  const std::string json = c.MarshalJSON();
  EXPECT_EQ(json,
            "{\"chainId\":1,\"homesteadBlock\":0,\"daoForkBlock\":1920000,\"daoForkSupport\":true,"
            "\"eip150Block\":0,\"eip150Hash\":"
            "\"0x0000000000000000000000000000000000000000000000000000000000000001\","
            "\"eip155Block\":0,\"eip158Block\":0,\"byzantiumBlock\":0,"
            "\"ewasmBlock\":123456789012345678901234567890,\"ethash\":{},"
            "\"clique\":{\"period\":15,\"epoch\":30000}}");
  ChainConfig back;
  ASSERT_TRUE(back.UnmarshalJSON(json));
  EXPECT_EQ(back.MarshalJSON(), json);
  EXPECT_EQ(*back.EWASMBlock, mpz_class("123456789012345678901234567890"));
  EXPECT_FALSE(back.ConstantinopleBlock.has_value());
}

TEST(ChainConfig, JsonRejectsWrongTypesAndKeepsTheRecord) {
  // Starting from a filled record makes a parse visible that clears or overwrites a field before
  // it fails.
  ChainConfig base = TestChainConfig();
  for (const char* bad :
       {"{\"chainId\":\"1\"}", "{\"homesteadBlock\":1.5}", "{\"daoForkSupport\":1}",
        "{\"eip150Hash\":\"0x12\"}", "{\"clique\":{\"period\":-1}}", "{\"chainId\":[1]}",
        "{\"chainId\":", "not json"}) {
    SCOPED_TRACE(bad);
    ChainConfig c = base;
    auto st = c.UnmarshalJSON(bad);
    EXPECT_FALSE(st);
    EXPECT_EQ(c.MarshalJSON(), base.MarshalJSON());
  }
  // Every kind of key refuses every type but its own, an object for a scalar included.
  struct Kind {
    const char* name;
    std::vector<const char*> keys;  // as they stand in the record's JSON
    // Raw JSON pasted in as the value, so quotes inside an entry make it a string. The clique list
    // ends with 2^64, one more than 64 bits can hold; block numbers have no such limit.
    std::vector<const char*> wrong;
  } kinds[] = {
      {"block numbers",
       {"chainId", "homesteadBlock", "daoForkBlock", "eip150Block", "eip155Block", "eip158Block",
        "byzantiumBlock", "constantinopleBlock", "ewasmBlock"},
       {"{}", "{\"a\":1}", "[]", "[1]", "\"1\"", "true", "1.5", "1e3"}},
      {"the DAO flag", {"daoForkSupport"}, {"{}", "{\"a\":true}", "[]", "\"true\"", "1", "1.5"}},
      {"the EIP-150 hash", {"eip150Hash"}, {"{}", "[]", "true", "1", "\"0x12\""}},
      {"engine records", {"ethash", "clique"}, {"[]", "[{}]", "\"x\"", "true", "1"}},
      {"clique numbers",
       {"clique.period", "clique.epoch"},
       {"{}", "{\"a\":1}", "[]", "[1]", "\"15\"", "true", "-1", "1.5", "1e3",
        "18446744073709551616"}},
  };
  for (const auto& kind : kinds) {
    for (const std::string key : kind.keys) {
      for (const std::string value : kind.wrong) {
        // A dot marks a field inside an engine record: clique.period with 1.5 becomes
        // {"clique":{"period":1.5}}, and the error has to name the inner field, period.
        const auto dot = key.find('.');
        const std::string field = dot == std::string::npos ? key : key.substr(dot + 1);
        const std::string json = dot == std::string::npos ? "{\"" + key + "\":" + value + "}"
                                                          : "{\"" + key.substr(0, dot) + "\":{\"" +
                                                                field + "\":" + value + "}}";
        SCOPED_TRACE(std::string(kind.name) + ": " + json);
        ChainConfig c = base;
        auto st = c.UnmarshalJSON(json);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find("\"" + field + "\""), std::string::npos)
            << st.error().message();
        EXPECT_EQ(c.MarshalJSON(), base.MarshalJSON());
      }
    }
  }

  ChainConfig c;
  // Unknown keys are skipped at the top level and inside an engine record, and null leaves a block
  // absent.
  ASSERT_TRUE(
      c.UnmarshalJSON("{\"chainId\":5,\"unknown\":{\"a\":[1,{\"b\":2}]},\"ethash\":{\"x\":1},"
                      "\"eip155Block\":null}"));
  EXPECT_EQ(*c.ChainID, 5);
  EXPECT_TRUE(c.Ethash.has_value());
  EXPECT_FALSE(c.EIP155Block.has_value());

  // A fraction or an exponent is refused by the integer fields alone: wherever the record
  // skips a value, it skips these too.
  for (const char* number : {"1.5", "1e3", "-0.25E-2"}) {
    const std::string n = number;
    // The last text hides a chainId inside an unknown object. It must be skipped with that object,
    // and the real chainId after it must still be read.
    for (const std::string& json :
         {"{\"chainId\":5,\"foo\":" + n + "}", "{\"chainId\":5,\"ethash\":{\"x\":" + n + "}}",
          "{\"chainId\":5,\"clique\":{\"period\":15,\"other\":" + n + "}}",
          "{\"chainId\":5,\"unknown\":{\"a\":[" + n + ",{\"b\":" + n + "}]}}",
          "{\"foo\":{\"chainId\":" + n + "},\"chainId\":5}"}) {
      SCOPED_TRACE(json);
      ChainConfig d;
      auto st = d.UnmarshalJSON(json);
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(*d.ChainID, 5);
    }
    ChainConfig d;
    // The same three numbers are refused in an integer field, 1e3 included although it equals
    // 1000, and all get one message.
    auto st = d.UnmarshalJSON("{\"clique\":{\"epoch\":" + n + "}}");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "params: cannot read a fraction into chain configuration field \"epoch\"");
  }
}

TEST(Protocol, StartUpValues) {
  EXPECT_EQ(MainnetGenesisHash().Hex(),
            "0xd4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3");
  EXPECT_EQ(TestnetGenesisHash().Hex(),
            "0x41941023680923e0fe4d74a34bdac8141f2540e3ae90623718e47d66d1ca4a2d");
  EXPECT_EQ(RinkebyGenesisHash().Hex(),
            "0x6341fd3daf94b748c72ced5a5b26028f2474f5f00d824504e4fa37a75767e177");
  // The two iterators come from separate calls and form a valid range only because both calls
  // return the same vector.
  EXPECT_EQ(std::string(DAOForkBlockExtra().begin(), DAOForkBlockExtra().end()), "dao-hard-fork");
  EXPECT_EQ(common::Bytes2Hex(DAORefundContract()), "bf4ed7b27f1d666546e30d74d50d173d20bca754");
  EXPECT_EQ(Version(), "1.8.17");
  EXPECT_EQ(VersionWithMeta(), "1.8.17-unstable");
  EXPECT_EQ(TestRules().ChainID, 1);
}

}  // namespace
}  // namespace corvex::vm::params
