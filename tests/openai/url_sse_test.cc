/*
 * Checks URL parsing, query decoding and the server-sent event parser on fixed inputs, with no
 * network. URLs are parsed and printed back to the same text, while queries come back in a normal
 * form with sorted keys. The event stream is fed in two pieces, split at each possible position,
 * and must give the same events every time.
 */
#include <gtest/gtest.h>

#include "openai/sse.h"
#include "openai/url.h"

namespace tessarune::openai {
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
    if (c.query) EXPECT_EQ(*u->query, c.query);
    EXPECT_EQ(u->str(), c.text);
  }
  for (const char* bad : {"127.0.0.1:7890", "://host", "ht tp://host", "http://ho st/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(Url, QueryDecodesSortsAndDropsMalformedPairs) {
  // "%zz" is not valid hex and "1;2" holds a bare semicolon, so both pairs are dropped whole.
  // Repeated keys keep their order: a gives "x y", then "A".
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

// cut may equal the stream's length, but a larger value makes substr throw. finish() delivers the
// last event, which no blank line ends.
std::vector<SseEvent> parse_in_pieces(std::string_view stream, size_t cut) {
  std::vector<SseEvent> got;
  SseParser p([&](const SseEvent& e) { got.push_back(e); });
  p.feed(stream.substr(0, cut));
  p.feed(stream.substr(cut));
  p.finish();
  return got;
}

TEST(Sse, EventsSurviveEveryCut) {
  const std::string stream =
      ": comment\r\n"
      "data: {\"a\":1}\r\n\r\n"
      "event: note\ndata:two\ndata:  lines\n\n"
      "id: 7\rdata: cr only\r\r"
      "retry: 10\n\n"
      "data: [DONE]\n\n"
      "data: no blank line at the end";
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    const auto got = parse_in_pieces(stream, cut);
    // The comment and the lone retry field give no event. In the second event only one space after
    // the colon is removed, hence "two\n lines".
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].data, "{\"a\":1}");
    EXPECT_EQ(got[1].event, "note");
    EXPECT_EQ(got[1].data, "two\n lines");
    EXPECT_EQ(got[2].id, "7");
    EXPECT_EQ(got[2].data, "cr only");
    EXPECT_EQ(got[3].data, "[DONE]");
    EXPECT_EQ(got[4].data, "no blank line at the end");
  }
}

}  // namespace
}  // namespace tessarune::openai
