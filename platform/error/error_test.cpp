/*
 * Checks that errors compare by shared representation rather than by text, and that Is() follows
 * both causes and kinds. Parse supplies a wrapped failure for negative input, which the last test
 * takes apart.
 */
#include "platform/error/error.h"

#include <gtest/gtest.h>

namespace corvex {
namespace {

const Error kErrSentinel("pkg: sentinel");

Expected<int> Parse(int v) {
  if (v < 0) return Fail(Error::Wrap(kErrSentinel, "pkg: parse: " + kErrSentinel.message()));
  return v * 2;
}

TEST(Error, DefaultIsNoError) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_TRUE(e.Is(Error()));
  EXPECT_FALSE(e.Is(kErrSentinel));
}

TEST(Error, IdentityNotText) {
  Error a("same text"), b("same text");
  EXPECT_FALSE(a.Is(b));
  Error copy = a;
  EXPECT_TRUE(copy.Is(a));
  EXPECT_EQ(copy, a);
  // An empty target matches only an empty error, so a real error never passes for "no error".
  EXPECT_FALSE(a.Is(Error()));
}

TEST(Error, IsWalksWrappedCausesAndKinds) {
  auto r = Parse(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pkg: parse: pkg: sentinel");
  EXPECT_TRUE(r.error().Is(kErrSentinel));
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(*r.error().cause(), kErrSentinel);

  Error typed = Error::OfKind(kErrSentinel, "pkg: typed failure for T");
  EXPECT_TRUE(typed.Is(kErrSentinel));
  // The sentinel is held as the kind, not as a cause, so Is() matches while cause() stays null.
  EXPECT_EQ(typed.cause(), nullptr);
  Error outer = Error::Wrap(typed, "outer");
  EXPECT_TRUE(outer.Is(kErrSentinel));
  EXPECT_TRUE(outer.Is(typed));
  EXPECT_EQ(Parse(4).value(), 8);
}

}  // namespace
}  // namespace corvex
