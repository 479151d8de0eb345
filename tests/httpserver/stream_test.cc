// Event streams off the wire: framing, headers, a flush per event while the handler runs, whole
// events from two threads, a departed client, many open streams beside a plain request, and stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/text.h"
#include "support/http_serving.h"
#include "support/raw_http.h"

namespace tessarune::httpserver {
namespace {

using ::tessarune::testing::dechunk;
using ::tessarune::testing::parse_raw_answer;
using ::tessarune::testing::raw_request;
using ::tessarune::testing::RawConnection;
using testing::Serving;

// The events of a stream body, each without its final blank line.
std::vector<std::string> events_of(const std::string& raw_body) {
  std::vector<std::string> out;
  // Chunk sizes are taken out first, as they would otherwise stand between or inside the events.
  std::string payload = dechunk(raw_body);
  for (size_t end; (end = payload.find("\n\n")) != std::string::npos; payload.erase(0, end + 2))
    out.push_back(payload.substr(0, end));
  // Text after the last blank line is dropped: "data:a\n\ndata:b" yields only "data:a", so an
  // event still under way isn't reported.
  return out;
}

TEST(Streams, FramingHeadersAndAFlushPerEventWhileTheHandlerRuns) {
  Serving s;
  Signal go;
  s.server->handle("GET", "/stream", [&](Context& c) {
    c.set_header("X-Extra", "kept");
    auto st = c.event_stream();
    st->send("one");
    // Holds the handler between two events until the client has checked the first, so that one
    // can't have been flushed by the handler's return.
    go.wait();
    // A line break would end the field, so each line goes out under its own "data:"; an empty
    // event still sends a bare "data:".
    st->send("two\nlines");
    st->send("");
  });
  s.server->handle("GET", "/own-cache", [&](Context& c) {
    // Set before the stream opens; the stream's default of "no-cache" must not replace it.
    c.set_header("Cache-Control", "no-store");
    c.event_stream()->send("x");
  });
  s.start();

  RawConnection conn(s.port());
  // The client offers compression, and the check for an empty Content-Encoding below shows that
  // the stream doesn't take it up.
  ASSERT_TRUE(conn.send(raw_request("GET", "/stream", "127.0.0.1", "Accept-Encoding: gzip, br\r\n")));
  // The first event arrives while the handler still waits.
  conn.read_until("data:one\n\n");
  auto a = parse_raw_answer(conn.received());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(a.header("Cache-Control"), "no-cache");
  EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(a.header("Content-Encoding"), "");
  EXPECT_EQ(a.header("X-Extra"), "kept");
  EXPECT_THAT(events_of(a.body), ::testing::ElementsAre("data:one"));
  go.close();
  // The chunk of size zero ends the body, so the handler has finished by then.
  conn.read_until("0\r\n\r\n");
  a = parse_raw_answer(conn.received());
  EXPECT_THAT(events_of(a.body), ::testing::ElementsAre("data:one", "data:two\ndata:lines", "data:"));
  EXPECT_THAT(a.body, ::testing::EndsWith("0\r\n\r\n"));

  RawConnection own(s.port());
  ASSERT_TRUE(own.send(raw_request("GET", "/own-cache", "127.0.0.1", "Connection: close\r\n")));
  EXPECT_EQ(parse_raw_answer(own.read_to_end()).header("Cache-Control"), "no-store");
}

TEST(Streams, TwoThreadsWriteWholeEvents) {
  constexpr int kEach = 300;
  Serving s;
  s.server->handle("GET", "/stream", [&](Context& c) {
    auto st = c.event_stream();
    // The thread captures its own copy of st and writes to the same stream as the handler.
    std::thread other([st] {
      for (int i = 0; i < kEach; ++i) st->send("keepalive-" + std::string(100, 'k'));
    });
    for (int i = 0; i < kEach; ++i) st->send("event-" + std::to_string(i) + "-" + std::string(200, 'e'));
    // Must come before the handler returns: destroying a thread that can still be joined ends the
    // program.
    other.join();
  });
  s.start();

  RawConnection conn(s.port());
  ASSERT_TRUE(conn.send(raw_request("GET", "/stream", "127.0.0.1", "Connection: close\r\n")));
  const auto events = events_of(parse_raw_answer(conn.read_to_end()).body);
  ASSERT_EQ(events.size(), 2u * kEach);
  // Keepalives may fall anywhere, but the handler's events must keep their own order. An event
  // torn or mixed with another equals neither text and fails the assertion.
  int next = 0;
  for (const auto& e : events) {
    if (e == "data:keepalive-" + std::string(100, 'k')) continue;
    ASSERT_EQ(e, "data:event-" + std::to_string(next) + "-" + std::string(200, 'e'));
    ++next;
  }
  EXPECT_EQ(next, kEach);
}

TEST(Streams, ADepartedClientFailsTheNextWritesAndEndsTheRequestContext) {
  Serving s;
  Signal first_sent, gone;
  std::atomic<bool> ctx_done{false}, closed{false};
  s.server->handle("GET", "/stream", [&](Context& c) {
    auto st = c.event_stream();
    st->send("first");
    first_sent.close();
    // The client closes; sends fail once the kernel notices.
    for (int i = 0; i < 100000 && st->send(std::string(1000, 'x')); ++i) std::this_thread::yield();
    // Read while the handler is still running, since the context is the request's; the test checks
    // the copies after gone is closed.
    closed = st->closed();
    ctx_done = c.ctx().done();
    EXPECT_FALSE(st->send("after"));
    gone.close();
  });
  s.start();

  {
    // Lives only in this block: leaving it closes the client's side while the handler is still
    // sending.
    RawConnection conn(s.port());
    ASSERT_TRUE(conn.send(raw_request("GET", "/stream")));
    conn.read_until("data:first");
    // Makes sure the first event was sent to a client that was still there.
    ASSERT_TRUE(first_sent.wait_for(std::chrono::seconds(30)));
  }
  ASSERT_TRUE(gone.wait_for(std::chrono::seconds(60)));
  EXPECT_TRUE(closed.load());
  EXPECT_TRUE(ctx_done.load());
}

TEST(Streams, AClientThatLeftBeforeTheStreamOpenedFailsItsWrites) {
  Serving s;
  Signal left, done;
  s.server->handle("GET", "/stream", [&](Context& c) {
    // Keeps the stream from being opened until the client is gone.
    left.wait();
    auto st = c.event_stream();
    // The first writes may still succeed, as the kernel can take them before it learns of the
    // close. The bound of 100000 sends, about 100 MB, keeps a write that never fails from looping
    // forever.
    for (int i = 0; i < 100000 && st->send(std::string(1000, 'x')); ++i) std::this_thread::yield();
    EXPECT_TRUE(st->closed());
    done.close();
  });
  s.start();
  {
    RawConnection conn(s.port());
    ASSERT_TRUE(conn.send(raw_request("GET", "/stream")));
  }
  left.close();
  EXPECT_TRUE(done.wait_for(std::chrono::seconds(60)));
}

TEST(Streams, SixtyFourOpenStreamsLeaveRoomForOtherRequests) {
  constexpr int kStreams = 64;
  Serving s;
  Signal release;
  s.server->handle("GET", "/stream", [&](Context& c) {
    auto st = c.event_stream();
    st->send("open");
    // Every stream's handler stays blocked here, so all 64 are in progress when "/health" is
    // requested.
    release.wait();
  });
  s.server->handle("GET", "/health", [](Context& c) { c.data(200, "text/plain", "ok"); });
  s.start();

  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < kStreams; ++i) {
    conns.push_back(std::make_unique<RawConnection>(s.port()));
    ASSERT_TRUE(conns.back()->send(raw_request("GET", "/stream")));
  }
  // Waits for each stream's first event, so none is still waiting to be served when the plain
  // request goes out.
  for (auto& conn : conns) EXPECT_THAT(conn->read_until("data:open"), ::testing::HasSubstr("data:open"));
  EXPECT_EQ(s.send("GET", "/health").body, "ok");
  release.close();
  for (auto& conn : conns) EXPECT_THAT(conn->read_until("0\r\n\r\n"), ::testing::EndsWith("0\r\n\r\n"));
  conns.clear();
}

TEST(Streams, StopEndsTheRequestContextsOfOpenStreams) {
  Serving s;
  Signal opened;
  s.server->handle("GET", "/stream", [&](Context& c) {
    c.event_stream()->send("open");
    opened.close();
    // The client stays connected and nothing else releases the handler, so only the stop can end
    // this wait.
    c.ctx().wait();
  });
  s.start();
  RawConnection conn(s.port());
  ASSERT_TRUE(conn.send(raw_request("GET", "/stream")));
  // Stopping earlier could come before the handler runs, and then no open stream would be tested.
  ASSERT_TRUE(opened.wait_for(std::chrono::seconds(30)));
  s.stop();  // returns once the handler saw its context end
  EXPECT_FALSE(s.server->running());
}

}  // namespace
}  // namespace tessarune::httpserver
