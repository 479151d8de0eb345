/*
 * Table-driven checks of the URL helpers: parsing and printing back, query decoding and encoding,
 * splitting host from port, and resolving a reference against a base. The functions under test
 * work on strings alone, so the cases need no server and no order.
 */
#include <gtest/gtest.h>

#include "httpclient/url.h"

namespace tessarune::httpclient {
namespace {

TEST(Url, PartsRoundTrip) {
  const struct {
    const char* text;
    const char* host;
    const char* path;
    const char* query;  // nullptr: none
  } cases[] = {
      {"https://api.example.com/v1", "api.example.com", "/v1", nullptr},
      {"http://127.0.0.1:8080/v1/chat?key=a&model=b#frag", "127.0.0.1:8080", "/v1/chat", "key=a&model=b"},
      {"http://u:p@host", "host", "", nullptr},
      {"socks5h://127.0.0.1:1080", "127.0.0.1:1080", "", nullptr},
      {"http://host/?", "host", "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse_url(c.text);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query.has_value(), c.query != nullptr);
    if (c.query) {
      EXPECT_EQ(*u->query, c.query);
    }
    EXPECT_EQ(u->str(), c.text);
  }
  // In order: no scheme, an empty scheme, a space in the scheme, a space in the host.
  for (const char* bad : {"127.0.0.1:7890", "://host", "ht tp://host", "http://ho st/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(Url, QueryDecodesSortsAndDropsMalformedPairs) {
  // Repeated keys keep their values in order of appearance. An invalid escape or a semicolon drops
  // that pair alone, while a missing "=" gives an empty value and a missing name an empty key.
  const Query q = parse_query("b=2&a=x+y&a=%41&bad=%zz&semi=1;2&=empty&flag");
  EXPECT_EQ(q.at("a"), (std::vector<std::string>{"x y", "A"}));
  EXPECT_EQ(q.at("b"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(q.at("flag"), (std::vector<std::string>{""}));
  EXPECT_EQ(q.at(""), (std::vector<std::string>{"empty"}));
  EXPECT_FALSE(q.contains("bad"));
  EXPECT_FALSE(q.contains("semi"));
  // Keys come out sorted, with the empty one first, and escapes that are not needed disappear: %41
  // returns as A.
  EXPECT_EQ(encode_query(q), "=empty&a=x+y&a=A&b=2&flag=");
  EXPECT_EQ(query_escape("[redacted] a/b"), "%5Bredacted%5D+a%2Fb");
}

TEST(Url, SplitHostPort) {
  struct Case {
    const char *in, *host, *port;
  };
  // Brackets are stripped from the host, and a bare IPv6 address is taken whole instead of being
  // cut at its last colon.
  for (const Case& c : std::vector<Case>{{"example.com:8080", "example.com", "8080"},
                                         {"example.com", "example.com", ""},
                                         {"[::1]:80", "::1", "80"},
                                         {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1", ""},
                                         {"::1", "::1", ""}}) {
    const HostPort hp = split_host_port(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
}

TEST(Url, ResolveReferenceAsRedirectsNeedIt) {
  // Relative references start from the directory /b/c/, so "../g" gives /b/g, and surplus ".."
  // steps stop at the root. The base's query survives only for the empty reference, and fragments
  // are dropped.
  const std::string base = "http://a.test:81/b/c/d?q=1#f";
  struct Case {
    const char *ref, *want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://other.test/x?y=1#frag", "https://other.test/x?y=1"},
           {"//cdn.test/p", "http://cdn.test/p"},
           {"/abs/path?z", "http://a.test:81/abs/path?z"},
           {"g", "http://a.test:81/b/c/g"},
           {"../g", "http://a.test:81/b/g"},
           {"../../../g", "http://a.test:81/g"},
           {"./g/.", "http://a.test:81/b/c/g/"},
           {"?n=2", "http://a.test:81/b/c/d?n=2"},
           {"", "http://a.test:81/b/c/d?q=1"},
       }) {
    auto got = resolve_reference(base, c.ref);
    ASSERT_TRUE(got) << c.ref << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.ref;
  }
  EXPECT_FALSE(resolve_reference("not a url", "/x"));
}

}  // namespace
}  // namespace tessarune::httpclient
