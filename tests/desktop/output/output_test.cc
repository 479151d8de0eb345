/*
 * Feeds log lines to a Reader and checks the Notice it builds: the first http or https URL after
 * "url=" and the first line that tells of listening beyond the loopback. Each of the two items is
 * set once and later finds are ignored, which also bounds the callback to one call per item. The
 * table covers parsing with a new Reader per case; the other tests cover the callback, first from
 * one thread and then from two.
 */
#include "desktop/output/output.h"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessarune::desktop::output {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Notice and outside the unnamed one.
void PrintTo(const Notice& n, std::ostream* os) {
  *os << "{ServingURL: \"" << n.ServingURL << "\", Exposure: \"" << n.Exposure << "\"}";
}

namespace {

TEST(Reader, KeepsTheFirstServingURLAndExposure) {
  const std::string exposure =
      "[main] the server listens beyond the loopback; anyone who can reach this port can drive the agent";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Notice want;
  };
  const Case cases[] = {
      {"the serving line of the server",
       {"2026-01-02 03:04:05.000006 main.cc:10 [Info] [main] the server serves on url=http://127.0.0.1:4242"},
       {.ServingURL = "http://127.0.0.1:4242"}},
      {"a URL inside a quoted text ends at the quote",
       {R"(msg="listening url=https://[::1]:8443/" next=1)"},
       {.ServingURL = "https://[::1]:8443/"}},
      {"a quoted value is not an address", {R"(url="http://127.0.0.1:1")"}, {}},
      {"the first of two URLs stays",
       {"url=http://127.0.0.1:1 first", "url=http://127.0.0.1:2 second"},
       {.ServingURL = "http://127.0.0.1:1"}},
      {"another scheme sets nothing", {"url=ftp://127.0.0.1:21", "url=httpx://a"}, {}},
      {"a later http URL on the same line is found",
       {"url=ftp://a url=http://b:1"},
       {.ServingURL = "http://b:1"}},
      {"url= with nothing after the scheme", {"url=http:// "}, {}},
      {"the exposure line, trimmed",
       {"  \t" + exposure + " addr=0.0.0.0:1 \r"},
       {.Exposure = exposure + " addr=0.0.0.0:1"}},
      {"the first exposure line stays",
       {exposure + " first", exposure + " second"},
       {.Exposure = exposure + " first"}},
      {"both on one line",
       {exposure + " url=http://0.0.0.0:9"},
       {.ServingURL = "http://0.0.0.0:9", .Exposure = exposure + " url=http://0.0.0.0:9"}},
      {"empty lines", {"", ""}, {}},
  };
  for (const Case& c : cases) {
    Reader reader;
    for (const std::string& line : c.lines) reader.Line(line);
    EXPECT_EQ(reader.Notice(), c.want) << c.name;
  }
}

TEST(Reader, CallsBackWithACopyOnlyWhenTheNoticeChanged) {
  std::vector<Notice> seen;
  Reader reader([&](const Notice& n) { seen.push_back(n); });
  // Five lines give two calls: the second line sets the URL and the fourth the exposure, while the
  // others change nothing.
  reader.Line("starting");
  reader.Line("serves on url=http://127.0.0.1:7");
  reader.Line("again url=http://127.0.0.1:8");
  reader.Line("the server listens beyond the loopback");
  reader.Line("the server listens beyond the loopback, twice");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Notice{.ServingURL = "http://127.0.0.1:7"}));
  EXPECT_EQ(seen[1], (Notice{.ServingURL = "http://127.0.0.1:7",
                             .Exposure = "the server listens beyond the loopback"}));
}

TEST(Reader, TwoStreamsAtOnceSetEachItemOnce) {
  int calls = 0;
  std::mutex mu;
  // The counter has its own mutex, so the count is right even if the callback runs on both threads
  // at once.
  const auto reader = NewReader([&](const Notice&) {
    std::lock_guard lock(mu);
    ++calls;
  });
  auto feed = [&](const std::string& line) {
    for (int i = 0; i < 500; ++i) reader->Line(line);
  };
  std::thread out(feed, "url=http://127.0.0.1:1");
  std::thread err(feed, "the server listens beyond the loopback");
  // Both threads must have ended before calls is read below without the lock.
  out.join();
  err.join();
  // A thousand lines went in, but each item changed the notice once.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(reader->Notice(), (Notice{.ServingURL = "http://127.0.0.1:1",
                                      .Exposure = "the server listens beyond the loopback"}));
}

}  // namespace
}  // namespace tessarune::desktop::output
