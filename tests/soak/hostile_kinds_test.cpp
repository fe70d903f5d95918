/*
 * Tries both parsers on literal text with good and malformed parts, and checks the table of kinds
 * for repeated names.
 */
#include "tests/soak/hostile_kinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace corvex::soak {
namespace {

using ::testing::ElementsAre;

TEST(SoakHostileKinds, AttacksAsAProgramsHelpListsThem) {
  // The end of hostile_chain --help.
  const char* help =
      "  --sessions INT              oversized-frame: connections\n"
      "\n"
      "Attacks:\n"
      "  address-requests: one session floods address requests (c3 01 80 c0, channel 8)\n"
      "  impostor: sessions that announce --claim (another node's public key) without it\n"
      "  forged-votes: copies: forged copies per genuine vote\n"
      "\n"
      "  trailing: not an attack\n";
  // The blank line ends the list, so "trailing" is left out although it has the right form. The
  // "forged-votes" line has two colons and is cut at the first.
  EXPECT_THAT(ListedAttacks(help), ElementsAre("address-requests", "impostor", "forged-votes"));
  EXPECT_TRUE(ListedAttacks("Usage: x [OPTIONS]\n").empty());
  EXPECT_TRUE(ListedAttacks("Attacks:\n").empty());
}

TEST(SoakHostileKinds, TheBuildsProgramList) {
  // Two of these entries count: "=x" has no surface, "bad" has no '=', and the final comma adds
  // nothing.
  auto programs = ParseProgramList("chain=/b/tests/hostile/chain/hostile_chain,rpc=/b/r,=x,bad,");
  EXPECT_EQ(programs.size(), 2u);
  EXPECT_EQ(programs["chain"], "/b/tests/hostile/chain/hostile_chain");
  EXPECT_EQ(programs["rpc"], "/b/r");
  EXPECT_TRUE(ParseProgramList("").empty());
  // Every kind's name is unique, so that the schedule and the report name one attack.
  std::set<std::string> names;
  // insert() gives false in `second` for a name already in the set.
  for (const auto& k : HostileKinds()) EXPECT_TRUE(names.insert(k.name()).second) << k.name();
}

}  // namespace
}  // namespace corvex::soak
