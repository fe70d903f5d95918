// Path patterns, variables, route order and the not-found answer of the router.
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/http/mime.h"

namespace corvex::http {
namespace {

namespace bhttp = boost::beast::http;

struct Served {
  std::string route;  // "" when no route took the request
  std::map<std::string, std::string, std::less<>> vars;
  Response res;
};

// Calls the router directly, with no socket in between. The 11 is Beast's form of HTTP/1.1.
Served Serve(const Router& r, std::string target, bhttp::verb method = bhttp::verb::get) {
  Served out;
  Request req{method, target, 11};
  RequestInfo info{"127.0.0.1:5000", {}};
  r.ServeHTTP(out.res, req, info);
  // Handlers from Named start their body with "route ", while the not-found body starts with
  // "404", so an unrouted request leaves the route empty.
  out.route = out.res.body().rfind("route ", 0) == 0 ? out.res.body().substr(6) : "";
  return out;
}

// Reports through the response: the body tells which route ran, and each variable becomes a header
// field of the same name, which the test then looks up.
Handler Named(const std::string& name) {
  return [name](Response& res, const Request&, const RequestInfo& info) {
    res.body() = "route " + name;
    for (const auto& [k, v] : info.vars) res.set(k, v);
    EXPECT_EQ(info.remote_address, "127.0.0.1:5000") << "the server's facts pass through";
  };
}

TEST(Router, MatchesVariablesWithinOnePathSegment) {
  Router r;
  ASSERT_TRUE(r.Handle("/stream/{streamid}.m3u8", Named("playlist")));
  ASSERT_TRUE(r.Handle("/stream/{segment_name}.ts", Named("segment")));
  ASSERT_TRUE(r.Handle("/a/{x}/b/{y}", Named("two")));
  struct Case {
    std::string target, route, var, value;
  };
  // "/stream/x.m3u8.ts" fails the playlist route at every variable length, since the path ends in
  // ".ts", and then falls to the segment route. The "%2e%2e" row shows that escapes stay as sent,
  // and the "/stream/../x.ts" row that dot segments are not resolved. For "/a/1/b/2" just y is
  // compared.
  const std::vector<Case> cases = {
      {"/stream/0xab.m3u8", "playlist", "streamid", "0xab"},
      {"/stream/a.m3u8.m3u8", "playlist", "streamid", "a.m3u8"},
      {"/stream/0xab.m3u8?x=1&y=/z", "playlist", "streamid", "0xab"},
      {"/stream/0xab_17_3.ts", "segment", "segment_name", "0xab_17_3"},
      {"/stream/x.m3u8.ts", "segment", "segment_name", "x.m3u8"},
      {"/stream/%2e%2e.ts", "segment", "segment_name", "%2e%2e"},
      {"/a/1/b/2", "two", "y", "2"},
      {"/stream/.m3u8", "", "", ""},
      {"/stream/a/b.m3u8", "", "", ""},
      {"/stream/../x.ts", "", "", ""},
      {"/stream/x.m3u", "", "", ""},
      {"/stream/x.m3u8/", "", "", ""},
      {"/streamx.m3u8", "", "", ""},
      {"", "", "", ""},
      {"/a/1/b/", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto s = Serve(r, c.target);
    EXPECT_EQ(s.route, c.route);
    if (c.route.empty()) {
      EXPECT_EQ(s.res.result(), bhttp::status::not_found);
      // The newline is not in the text NotFound passes; PlainError adds it.
      EXPECT_EQ(s.res.body(), "404 page not found\n");
      EXPECT_EQ(s.res[bhttp::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(s.res["X-Content-Type-Options"], "nosniff");
    } else {
      EXPECT_EQ(s.res[c.var], c.value);
    }
  }
}

TEST(Router, RoutesEveryMethodToTheFirstMatch) {
  Router r;
  ASSERT_TRUE(r.Handle("/x/{a}", Named("first")));
  // Both patterns match "/x/1", so the order of adding alone decides.
  ASSERT_TRUE(r.Handle("/x/{b}", Named("second")));
  for (auto m : {bhttp::verb::get, bhttp::verb::head, bhttp::verb::post, bhttp::verb::delete_}) {
    SCOPED_TRACE(bhttp::to_string(m));
    EXPECT_EQ(Serve(r, "/x/1", m).route, "first");
  }
}

TEST(Router, RefusesMalformedPatterns) {
  Router r;
  // In turn: no closing brace, an empty name, a slash in the name, and a brace in the name.
  for (const char* p : {"/a/{x", "/a/{}", "/a/{x/y}", "/a/{{x}"}) {
    SCOPED_TRACE(p);
    auto st = r.Handle(p, Named("bad"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), std::string("http: bad route pattern: ") + p);
  }
  // Each pattern fails after its literal "/a/" was already parsed, so this would catch a
  // half-built route being kept.
  EXPECT_EQ(Serve(r, "/a/x").route, "") << "no refused pattern was added";
}

TEST(Mime, FixedTableByExtension) {
  EXPECT_EQ(MimeTypeByExtension(PathExtension("/stream/0xab_1_2.ts")), "video/mp2t");
  // The lookup ignores letter case.
  EXPECT_EQ(MimeTypeByExtension(".TS"), "video/mp2t");
  EXPECT_EQ(MimeTypeByExtension(".m3u8"), "application/x-mpegURL");
  EXPECT_EQ(MimeTypeByExtension(".nope"), "");
  // A dot in a directory name starts no extension, and of several dots in the last segment the
  // final one counts.
  EXPECT_EQ(PathExtension("/a.b/c"), "");
  EXPECT_EQ(PathExtension("/a/c.tar.gz"), ".gz");
}

}  // namespace
}  // namespace corvex::http
