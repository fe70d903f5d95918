/*
 * Pins the exact text of error objects, the codes and messages of the predefined errors, and the
 * way back from text to Error.
 */
#include "chain/rpc/jsonrpc2/error.h"

#include <gtest/gtest.h>

namespace corvex::rpc::jsonrpc2 {
namespace {

// The literals around \xff and \xbd are split because "b" is a hex digit and would be read as part
// of the escape. The bytes ef bf bd are U+FFFD, the replacement character.
TEST(ErrorTest, TextForms) {
  EXPECT_EQ(NewError(-32000, "boom").Text(), R"({"code":-32000,"message":"boom"})");
  Error with_data = NewError(7, "m");
  with_data.Data = {{"b", 1}, {"a", "x"}};
  // The members of data come out sorted, a before b, although b was put in first.
  EXPECT_EQ(with_data.Text(), R"({"code":7,"message":"m","data":{"a":"x","b":1}})");
  // Text that is not UTF-8 is replaced, never thrown over.
  EXPECT_EQ(NewError(1,
                     "a\xff"
                     "b")
                .Text(),
            "{\"code\":1,\"message\":\"a\xef\xbf\xbd"
            "b\"}");

  struct {
    const Error& e;
    int64_t code;
    const char* message;
  } standard[] = {
      {ErrParse(), -32700, "parse error"},
      {ErrInvalidRequest(), -32600, "invalid request"},
      {ErrMethodNotFound(), -32601, "method not found"},
      {ErrInvalidParams(), -32602, "invalid params"},
      {ErrInternal(), -32603, "internal error"},
      {ErrServer(), -32000, "server error"},
  };
  for (const auto& s : standard) {
    EXPECT_EQ(s.e.Code, s.code);
    EXPECT_EQ(s.e.Message, s.message);
    EXPECT_TRUE(s.e.Data.is_null());
  }
}

TEST(ErrorTest, ParseErrorRoundTrip) {
  Error e = NewError(-32010, "insufficient funds");
  e.Data = {{"need", 5}};
  auto back = ParseError(e.ToError().message());
  ASSERT_TRUE(back);
  // Equality covers code, message and data.
  EXPECT_EQ(*back, e);
  EXPECT_FALSE(ParseError("wallet is locked"));
  EXPECT_FALSE(ParseError("{not json}"));
  // Valid JSON, but its code is text.
  EXPECT_FALSE(ParseError(R"({"code":"x","message":"m"})"));
  EXPECT_EQ(EscapeHtml("a<b>&c"), R"(a\u003cb\u003e\u0026c)");
}

}  // namespace
}  // namespace corvex::rpc::jsonrpc2
