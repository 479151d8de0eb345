// The event-stream parser: the same events whatever way the stream is cut into pieces.
#include <gtest/gtest.h>

#include "httpclient/sse.h"

namespace tessarune::httpclient {
namespace {

// Without finish: an event the stream leaves unclosed is not delivered.
std::vector<std::string> read_all(const std::vector<std::string_view>& pieces) {
  SseParser r;
  std::vector<std::string> out;
  for (auto p : pieces) {
    r.feed(p, [&](const SseEvent& e) {
      out.push_back(e.event + "|" + e.id + "|" + e.data);
      // Returning true asks the parser to go on; false would end the feed early.
      return true;
    });
  }
  return out;
}

TEST(Sse, SameEventsInEveryCut) {
  const std::string stream =
      "\xEF\xBB\xBF: a comment\r\n"
      "id: 7\r\n"
      "retry: 500\r\n"
      "data: \r\n\r\n"  // a priming event with empty data
      "event: message\n"
      "data: {\"a\":\n"
      "data:1}\n\n"
      "data: cr only\r\r"
      "event: other\ndata: x\n\n"
      "data: no blank after\n";
  // The id 7 carries over to the later events, and an event without a name is called "message". An
  // empty data line still makes an event, but the unclosed last one is missing.
  const std::vector<std::string> want = {"message|7|", "message|7|{\"a\":\n1}", "message|7|cr only",
                                         "other|7|x"};
  EXPECT_EQ(read_all({stream}), want);
  // The cuts include both ends, giving an empty piece, and places inside the byte order mark and
  // between \r and \n, where the parser must remember what came before.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    std::string_view s(stream);
    EXPECT_EQ(read_all({s.substr(0, cut), s.substr(cut)}), want) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
  EXPECT_EQ(read_all(bytes), want);
}

TEST(Sse, StopsWhenAsked) {
  SseParser r;
  int seen = 0;
  // Both events are in one piece, so stopping has to take effect between events within a single
  // feed, which then returns false.
  const bool go_on = r.feed("data: 1\n\ndata: 2\n\n", [&](const SseEvent&) {
    ++seen;
    return false;
  });
  EXPECT_FALSE(go_on);
  EXPECT_EQ(seen, 1);
}

// With finish: the stream's end closes its last event.
std::vector<SseEvent> parse_in_pieces(std::string_view stream, size_t cut) {
  std::vector<SseEvent> got;
  SseParser p;
  const auto keep = [&](const SseEvent& e) {
    got.push_back(e);
    return true;
  };
  p.feed(stream.substr(0, cut), keep);
  p.feed(stream.substr(cut), keep);
  // Must come after the last feed: it closes the event still open when the stream ends without a
  // blank line.
  p.finish(keep);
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
    // Five, because the comment and the block holding just a retry line deliver nothing.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].data, "{\"a\":1}");
    EXPECT_EQ(got[1].event, "note");
    // One space after the colon is dropped if present, so "data:  lines" keeps its second space.
    // Several data lines are joined by a newline.
    EXPECT_EQ(got[1].data, "two\n lines");
    EXPECT_EQ(got[2].id, "7");
    EXPECT_EQ(got[2].data, "cr only");
    EXPECT_EQ(got[3].data, "[DONE]");
    EXPECT_EQ(got[4].data, "no blank line at the end");
  }
}

}  // namespace
}  // namespace tessarune::httpclient
