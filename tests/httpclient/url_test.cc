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
  for (const char* bad : {"127.0.0.1:7890", "://host", "ht tp://host", "http://ho st/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(Url, QueryDecodesSortsAndDropsMalformedPairs) {
  const Query q = parse_query("b=2&a=x+y&a=%41&bad=%zz&semi=1;2&=empty&flag");
  EXPECT_EQ(q.at("a"), (std::vector<std::string>{"x y", "A"}));
  EXPECT_EQ(q.at("b"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(q.at("flag"), (std::vector<std::string>{""}));
  EXPECT_EQ(q.at(""), (std::vector<std::string>{"empty"}));
  EXPECT_FALSE(q.contains("bad"));
  EXPECT_FALSE(q.contains("semi"));
  EXPECT_EQ(encode_query(q), "=empty&a=x+y&a=A&b=2&flag=");
  EXPECT_EQ(query_escape("[redacted] a/b"), "%5Bredacted%5D+a%2Fb");
}

}  // namespace
}  // namespace tessarune::httpclient
