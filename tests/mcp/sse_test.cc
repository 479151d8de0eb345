// The event-stream reader: the same events whatever way the stream is cut into pieces.
#include <gtest/gtest.h>

#include "mcp/sse.h"

namespace tessarune::mcp::detail {
namespace {

// One reader takes every piece, so a line or an event split between two pieces has to be carried
// over inside it. Each event is flattened to type|id|data for a plain comparison.
std::vector<std::string> read_all(const std::vector<std::string_view>& pieces) {
  SseReader r;
  std::vector<std::string> out;
  for (auto p : pieces) {
    r.feed(p, [&](const SseEvent& e) {
      out.push_back(e.type + "|" + e.id + "|" + e.data);
      return true;
    });
  }
  return out;
}

TEST(SseReader, SameEventsInEveryCut) {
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
  // The id 7 set in the first event stays on the later ones, which name none. The last data line
  // yields nothing because no blank line ends its event.
  const std::vector<std::string> want = {"message|7|", "message|7|{\"a\":\n1}", "message|7|cr only",
                                         "other|7|x"};
  EXPECT_EQ(read_all({stream}), want);
  // Both ends are included, so an empty first piece and an empty last piece are tried too.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    std::string_view s(stream);
    EXPECT_EQ(read_all({s.substr(0, cut), s.substr(cut)}), want) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
  EXPECT_EQ(read_all(bytes), want);
}

TEST(SseReader, StopsWhenAsked) {
  SseReader r;
  int seen = 0;
  const bool go_on = r.feed("data: 1\n\ndata: 2\n\n", [&](const SseEvent&) {
    ++seen;
    return false;
  });
  // The callback's false becomes the result of feed, and the second event is not delivered.
  EXPECT_FALSE(go_on);
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace tessarune::mcp::detail
