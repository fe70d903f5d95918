// The reader of JSON texts from outside: grammar, UTF-8, bounds and streaming.
#include "chain/rpc/jsonrpc2/json_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/rpc/codec.h"
#include "platform/rpc/pipe.h"

namespace corvex::rpc::jsonrpc2 {
namespace {

// A stream over a fixed text, handed out `chunk` bytes at a time.
class TextStream : public netrpc::Stream {
 public:
  // A Stream for tests whose Write discards its bytes and whose Close does nothing, so only the
  // reading side is exercised. The chunk size decides where the reads cut the text.
  TextStream(std::string text, size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  Expected<size_t> Read(std::span<uint8_t> buf) override {
    // The least of the caller's room, the chunk and the text left. Once the text is used up this
    // is 0, which the reader has to take as the end of the stream.
    size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Status Write(std::span<const uint8_t>) override { return {}; }
  void Close() override {}

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

// IsValidJson wants exactly one value, so "1 2" and "[1]]" stand among the invalid texts, although
// a ValueReader would hand out the first value and keep the rest buffered.
TEST(JsonScanTest, Grammar) {
  const char* valid[] = {
      "0",
      "-0",
      "12",
      "-1.5e+10",
      "1E3",
      "0.25",
      "true",
      "false",
      "null",
      R"("")",
      R"("a\"b\\c\/\b\f\n\r\t\u00e9")",
      R"("\ud83d\ude00")",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
      "[]",
      "{}",
      "[1,[2,{\"a\":[]}]]",
      " {\"a\" : 1 , \"b\":[ true ,null]} ",
      // The edges of a double's range, and below it: too small a value reads as zero.
      "1.7976931348623157e308",
      "-1.7976931348623157e+308",
      "1e-400",
      "[0.0000e999999]",
  };
  for (const char* t : valid) {
    EXPECT_TRUE(IsValidJson(t)) << t;
    // Whatever we accept, the JSON library accepts too, so nothing it later parses
    // from our raw texts can fail to parse.
    EXPECT_FALSE(nlohmann::json::parse(t, nullptr, false).is_discarded()) << t;
  }
  const char* invalid[] = {
      "",
      " ",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "tru",
      "nul",
      "True",
      "[1,]",
      "[,1]",
      "{\"a\"}",
      "{\"a\":1,}",
      "{a:1}",
      "{\"a\" 1}",
      "[1 2]",
      "\"abc",
      "\"\\x\"",
      "\"\\u12g4\"",
      "\"\t\"",
      "\"\xff\"",
      "\"\xc0\x80\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xe2\x82\"",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      "[1]]",
      "{}}",
      "1 2",
      // Out of a double's range, anywhere in the text (the fuzzer's finds first).
      "1e400",
      "12512e2670605",
      "-1e400",
      "1.8e308",
      "[1,{\"a\":[2e309]}]",
  };
  for (const char* t : invalid) EXPECT_FALSE(IsValidJson(t)) << t;

  // The depth bound counts open arrays and objects.
  EXPECT_TRUE(IsValidJson(std::string(10, '[') + std::string(10, ']'), {1 << 20, 10}));
  // The bound is inclusive: with max_depth 10, ten nested arrays pass and the eleventh bracket
  // fails.
  EXPECT_FALSE(IsValidJson(std::string(11, '[') + std::string(11, ']'), {1 << 20, 10}));
}

// Neighbouring values need no space between them where the grammar already separates them:
// "s"[true]12.5e3 gives three values, and null-0 gives two. Chunk 1 puts a read boundary inside
// each longer token, while 4096 delivers the whole text at once, so later values must come out of
// the buffer.
TEST(JsonScanTest, StreamsValuesInAnyPieces) {
  const std::string text = " {\"a\":[1,\"x\"]}\n7 \"s\"[true]12.5e3\tnull-0 ";
  const std::vector<std::string> want = {
      "{\"a\":[1,\"x\"]}", "7", "\"s\"", "[true]", "12.5e3", "null", "-0"};
  for (size_t chunk : {1, 2, 3, 7, 4096}) {
    SCOPED_TRACE(chunk);
    TextStream s(text, chunk);
    ValueReader r(&s);
    for (const auto& w : want) {
      std::string v;
      ASSERT_TRUE(r.Next(&v));
      EXPECT_EQ(v, w);
    }
    // Only the trailing space is left now. White space before the end of the stream counts as a
    // clean end, not as a broken value.
    std::string v;
    auto st = r.Next(&v);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(netrpc::ErrEndOfStream));
  }
}

// The stream ending inside a value is a syntax error, while ending before one is ErrEndOfStream.
// The white space row sends 100000 blanks against a 10-byte limit, so skipped blanks must not
// count towards the size of a value.
TEST(JsonScanTest, Failures) {
  struct {
    const char* name;
    std::string text;
    ReadLimits limits;
    corvex::Error want;
  } cases[] = {
      {"syntax", "{\"a\" 1}", {}, ErrSyntaxError},
      {"end inside a value", "{\"a\":", {}, ErrSyntaxError},
      {"end inside a string", "\"abc", {}, ErrSyntaxError},
      {"too deep", std::string(11, '[') + std::string(11, ']'), {1 << 20, 10}, ErrTooDeep},
      {"too large", "[\"" + std::string(2000, 'a') + "\"]", {1000, 10}, ErrTooLarge},
      {"only white space", std::string(100000, ' '), {10, 10}, netrpc::ErrEndOfStream},
      {"number out of range at the end of the input", "1e400", {}, ErrSyntaxError},
      {"number out of range before a delimiter", "[1e400]", {}, ErrSyntaxError},
      {"integer beyond a double", std::string(400, '9'), {}, ErrSyntaxError},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextStream s(c.text, 100);
    ValueReader r(&s, c.limits);
    std::string v;
    Status st = r.Next(&v);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(c.want)) << st.error().message();
  }
}

TEST(JsonScanTest, NumberOutOfRangeSaysWhichNumber) {
  // Pieces of three bytes cut the number into " 12", "512", "e26", "706" and "05]", so the message
  // can name it in full only if its parts are kept across reads.
  TextStream s("[1, 12512e2670605]", 3);
  ValueReader r(&s);
  std::string v;
  Status st = r.Next(&v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: number 12512e2670605 is out of range");
}

TEST(JsonScanTest, SplitKeepsRawTexts) {
  auto members = SplitObject(R"( { "id" : 1.50 , "params":[1, {"a":"]"}], "k\u0065y":"v\"" } )");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "id");
  EXPECT_EQ(members[0].second, "1.50");
  EXPECT_EQ(members[1].first, "params");
  EXPECT_EQ(members[1].second, R"([1, {"a":"]"}])");
  EXPECT_EQ(members[2].first, "key");
  EXPECT_EQ(members[2].second, R"("v\"")");

  // The comma inside "a,b" and the one inside the nested array must not split an element, hence
  // five elements.
  auto elements = SplitArray(R"([ 1 ,"a,b" ,{"x":[2,3]}, [] ,null])");
  ASSERT_EQ(elements.size(), 5u);
  EXPECT_EQ(elements[1], R"("a,b")");
  EXPECT_EQ(elements[2], R"({"x":[2,3]})");
  EXPECT_EQ(elements[3], "[]");
  EXPECT_EQ(elements[4], "null");
  // An empty array has no elements, not one empty element.
  EXPECT_TRUE(SplitArray("[]").empty());
}

}  // namespace
}  // namespace corvex::rpc::jsonrpc2
