// SSEStream over a real response on 127.0.0.1: the line splitter, JSON events, keep-alives from a
// second task between whole events, and a client that left.
#include "transport/sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/http_serving.h"
#include "support/raw_http.h"

namespace tessarune::transport {
namespace {

using httpserver::testing::Serving;
using ::tessarune::testing::dechunk;
using ::tessarune::testing::parse_raw_answer;
using ::tessarune::testing::raw_request;
using ::tessarune::testing::RawConnection;

// The payloads of the events a stream sent, keep-alives as "".
std::vector<std::string> payloads_of(const std::string& raw) {
  // The answer arrives in chunks, so the chunk framing is removed first. Otherwise a chunk size
  // could land in the middle of an event.
  std::vector<std::string> out;
  std::string body = dechunk(parse_raw_answer(raw).body);
  // An event ends at a blank line. For "data:a\n\n" end is 6 and substr(5, 1) gives "a"; a
  // keep-alive "data:\n\n" has end 5 and gives "". Text after the last blank line is not returned.
  for (size_t end; (end = body.find("\n\n")) != std::string::npos; body.erase(0, end + 2)) {
    EXPECT_EQ(body.compare(0, 5, "data:"), 0) << body;
    out.push_back(body.substr(5, end - 5));
  }
  return out;
}

// Serves one stream whose handler is body, and returns the payloads a client read to the end.
std::vector<std::string> stream_of(std::function<void(SSEStream&)> body) {
  Serving s;
  // The stream New returns is a temporary that lives until the end of this statement, so it is
  // valid for the whole call of body.
  s.server->handle("GET", "/s", [&](httpserver::Context& c) { body(*SSEStream::New(c)); });
  s.start();
  RawConnection conn(s.port());
  // With "Connection: close" the server ends the connection after the answer, which is what lets
  // read_to_end return.
  EXPECT_TRUE(conn.send(raw_request("GET", "/s", "127.0.0.1", "Connection: close\r\n")));
  return payloads_of(conn.read_to_end());
}

TEST(SSEStream, LinesBecomeEventsAndPartialLinesWait) {
  const auto events = stream_of([](SSEStream& st) {
    // "a" is sent at once and "b" waits. The next write completes it to "bc", and the two empty
    // lines after that produce no event.
    EXPECT_TRUE(st.Write("a\nb").has_value());
    EXPECT_TRUE(st.Write("c\n").has_value());
    EXPECT_TRUE(st.Write("\n\n").has_value());
    st.Flush();  // nothing pending
    EXPECT_TRUE(st.Write("tail").has_value());
    st.Flush();
    // Publish keeps the keys in the order given and does not escape "<b>".
    EXPECT_TRUE(st.Publish(json::Ordered{{"x", 1}, {"a", "<b>"}}).has_value());
    st.Ping();
    EXPECT_FALSE(st.Broken());
  });
  EXPECT_THAT(events, ::testing::ElementsAre("a", "bc", "tail", R"({"x":1,"a":"<b>"})", ""));
}

TEST(SSEStream, KeepalivesFallBetweenWholeEventsWrittenInPieces) {
  // Each event takes at least 100 microseconds of sleep, so 300 of them last 30 ms or more, far
  // longer than the 200 microsecond interval. Keep-alives therefore have ample time to occur.
  constexpr int kEvents = 300;
  const auto events = stream_of([](SSEStream& st) {
    Signal done;
    // The thread uses the stream and the signal by reference, so it has to be joined before this
    // handler returns.
    std::thread keepalive([&] { st.Keepalive(done, std::chrono::microseconds(200)); });
    // A keep-alive tick passes while each event is half written.
    for (int i = 0; i < kEvents; ++i) {
      // Only the third piece has the newline. A keep-alive sent between the pieces must not split
      // the event or be mixed into it.
      st.Write("{\"i\":");
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      st.Write(std::to_string(i));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      st.Write("}\n");
    }
    // Close comes before join, as the keep-alive loop runs until the signal is closed.
    done.close();
    keepalive.join();
  });
  int next = 0, keepalives = 0;
  for (const auto& e : events) {
    // The increment gives a nonzero value, so each empty payload is counted and skipped, and only
    // real events reach the check below.
    if (e.empty() && ++keepalives) continue;
    ASSERT_EQ(e, "{\"i\":" + std::to_string(next) + "}");
    ++next;
  }
  EXPECT_EQ(next, kEvents);
  EXPECT_GT(keepalives, 0);
}

TEST(SSEStream, KeepaliveOfNoIntervalReturnsAtOnceAndDoneStopsItWithoutAnEvent) {
  const auto events = stream_of([](SSEStream& st) {
    Signal never;
    st.Keepalive(never, Duration::zero());  // returns at once
    Signal done;
    // The signal is closed before the call, so Keepalive returns without sending a ping, and "end"
    // is the only event.
    done.close();
    st.Keepalive(done, std::chrono::milliseconds(1));
    st.Write("end\n");
  });
  EXPECT_THAT(events, ::testing::ElementsAre("end"));
}

TEST(SSEStream, AfterAFailedSendWritesSucceedAndSendNothing) {
  Serving s;
  Signal first, finished;
  s.server->handle("GET", "/s", [&](httpserver::Context& c) {
    auto st = SSEStream::New(c);
    st->Write("first\n");
    first.close();
    Result<void> r;
    // The system buffers data for a client that has left, so the first writes may still succeed.
    // The loop goes on until one fails, with a limit of 100000 lines of 1000 bytes.
    for (int i = 0; i < 100000 && (r = st->Write(std::string(1000, 'x') + "\n")); ++i)
      std::this_thread::yield();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrClientGone));
    EXPECT_TRUE(st->Broken());
    // The failure is reported once. After that a write returns success and sends nothing, so
    // callers need not handle the same loss again.
    EXPECT_TRUE(st->Write("later\n").has_value());
    st->Ping();
    st->Flush();
    Signal never;
    st->Keepalive(never, std::chrono::milliseconds(1));  // returns at its first tick
    finished.close();
  });
  s.start();
  {
    // The connection closes at the end of this block, while the handler is still writing.
    RawConnection conn(s.port());
    ASSERT_TRUE(conn.send(raw_request("GET", "/s")));
    conn.read_until("data:first");
    ASSERT_TRUE(first.wait_for(std::chrono::seconds(30)));
  }
  // The handler closes this signal as its last step, so an assertion that ends it early also shows
  // up here as a timeout.
  EXPECT_TRUE(finished.wait_for(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace tessarune::transport
