// Drive and the timer's keep-alive over a real response on 127.0.0.1: events as they come after
// the handler returned, a slow client that leaves them in the bounded queue, a client that leaves.
#include "transport/drive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/http_serving.h"
#include "support/raw_http.h"

namespace tessarune::transport {
namespace {

using httpserver::testing::Serving;
using ::tessarune::testing::dechunk;
using ::tessarune::testing::parse_raw_answer;
using ::tessarune::testing::raw_request;
using ::tessarune::testing::RawConnection;

contract::RunEvent text(std::string t) {
  contract::RunEvent ev;
  ev.Text = std::move(t);
  return ev;
}

// Serves GET /s: the handler hands queue to Drive and returns; each event's text becomes one event
// of the stream, and the end writes "end".
struct Driven {
  explicit Driven(size_t capacity) : queue(capacity) {
    s.server->handle("GET", "/s", [this](httpserver::Context& c) {
      auto stream = SSEStream::New(c);
      Drive(
          stream, queue, [stream](const contract::RunEvent& ev) { (void)stream->Write(ev.Text + "\n"); },
          [this, stream] {
            (void)stream->Write("end\n");
            ended = true;
          });
    });
    s.start();
  }
  Serving s;
  Channel<contract::RunEvent> queue;
  std::atomic<bool> ended{false};
};

TEST(Drive, ASlowClientLeavesTheEventsInTheBoundedQueueAndGetsThemAll) {
  Driven d(16);
  RawConnection conn(d.s.port(), 4096);
  ASSERT_TRUE(conn.send(raw_request("GET", "/s", "127.0.0.1", "Connection: close\r\n")));
  conn.read_until("\r\n\r\n");
  // The client reads nothing: once the stream holds its share, the driver stops taking events and
  // the queue fills up.
  const std::string payload(16 << 10, 'p');
  int sent = 0;
  for (; sent < 10000; ++sent) {
    bool taken = false;
    for (int tries = 0; tries < 200 && !(taken = d.queue.try_send(text(std::to_string(sent) + payload)));
         ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!taken) break;
  }
  EXPECT_LT(sent, 10000) << "the queue never filled";
  for (int i = sent; i < sent + 5; ++i) {
    // Room comes back as the client reads on.
    while (!d.queue.try_send(text(std::to_string(i) + payload)))
      conn.read_until([](auto&) { return false; }, std::chrono::milliseconds(5));
  }
  d.queue.close();
  const std::string body = dechunk(parse_raw_answer(conn.read_to_end(std::chrono::seconds(60))).body);
  int next = 0;
  for (size_t at = 0, end; (end = body.find("\n\n", at)) != std::string::npos; at = end + 2) {
    const std::string event = body.substr(at, end - at);
    if (event == "data:end") break;
    ASSERT_EQ(event, "data:" + std::to_string(next) + payload) << next;
    ++next;
  }
  EXPECT_EQ(next, sent + 5);
  EXPECT_THAT(body, ::testing::EndsWith("data:end\n\n"));
  EXPECT_TRUE(d.ended.load());
}

TEST(Drive, AClientThatLeavesEndsTheDriveAndClosesTheQueue) {
  Driven d(16);
  {
    RawConnection conn(d.s.port());
    ASSERT_TRUE(conn.send(raw_request("GET", "/s")));
    ASSERT_TRUE(d.queue.send(text("first")));
    conn.read_until("data:first\n\n");
  }
  for (int i = 0; i < 3000 && !d.ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(d.ended.load());
  EXPECT_TRUE(d.queue.closed());
}

TEST(SSEStream, TheTimersKeepalivesComeAfterTheHandlerReturned) {
  Serving s;
  std::shared_ptr<SSEStream> held;
  Signal opened;
  s.server->handle("GET", "/s", [&](httpserver::Context& c) {
    held = SSEStream::New(c);
    held->StartKeepalive(std::chrono::milliseconds(20));
    (void)held->Write("first\n");
    opened.close();
  });
  s.start();
  RawConnection conn(s.port());
  ASSERT_TRUE(conn.send(raw_request("GET", "/s", "127.0.0.1", "Connection: close\r\n")));
  // Three keep-alives, each in a chunk of its own.
  conn.read_until([](const std::string& got) {
    int n = 0;
    for (size_t at = 0; (at = got.find("data:\n\n", at)) != std::string::npos; at += 7) ++n;
    return n >= 3;
  });
  ASSERT_TRUE(opened.wait_for(std::chrono::seconds(30)));
  held.reset();  // the last handle: the response ends, and the keep-alives with it
  const std::string body = dechunk(parse_raw_answer(conn.read_to_end()).body);
  EXPECT_THAT(body, ::testing::StartsWith("data:first\n\ndata:\n\ndata:\n\ndata:\n\n"));
  EXPECT_TRUE(conn.peer_closed());
}

}  // namespace
}  // namespace tessarune::transport
