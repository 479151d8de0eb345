// The engine's bounds, met the way a hostile local client meets them: over raw sockets on
// 127.0.0.1, a head that never ends, a head that trickles in, too many connections, streams that
// hold no thread, and a client that stops reading its stream.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "httpserver/logger.h"
#include "support/http_serving.h"
#include "support/proc_status.h"
#include "support/raw_http.h"

namespace tessarune::httpserver {
namespace {

using ::tessarune::testing::parse_raw_answer;
using ::tessarune::testing::raw_request;
using ::tessarune::testing::RawConnection;
using testing::Serving;
using Clock = std::chrono::steady_clock;

// Linux lists one entry per thread in /proc/self/task; names starting with a dot are the
// directory's own entries and are skipped. Gives 0 if the directory cannot be opened.
int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The count lets a test show that a refused request did not reach its handler. It is captured by
// reference, so it has to be there for as long as requests can arrive.
void ok_route(Serving& s, std::atomic<int>& handled) {
  s.server->handle("GET", "/ok", [&handled](Context& c) {
    ++handled;
    c.data(200, "text/plain", "ok");
  });
}

TEST(Bounds, AHeaderFloodIsAnswered431AndCostsTheServerLittleMemory) {
  Serving s;
  std::atomic<int> handled{0};
  ok_route(s, handled);
  s.start();
  // Warm the server up, so its threads and buffers are there before the measure.
  EXPECT_EQ(s.send("GET", "/ok").body, "ok");
  const int64_t before = ::tessarune::testing::status_bytes("VmRSS:");

  RawConnection conn(s.port());
  ASSERT_TRUE(conn.send("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // Each line is 9 + 8000 + 2 = 8011 bytes, so it is the growing total that breaks the limit.
  const std::string line = "X-Flood: " + std::string(8000, 'f') + "\r\n";
  size_t sent = 0;
  // Up to 1 GiB of header lines, until the server answers.
  while (sent < (size_t{1} << 30) && conn.send(line)) {
    sent += line.size();
    // Waits up to 5 ms for a first byte, which also paces the flood so that an early refusal is
    // noticed.
    if (!conn.read_until([](const std::string& got) { return !got.empty(); }, std::chrono::milliseconds(5))
             .empty())
      break;
  }
  // Collects the rest of the answer and the close, so the memory is measured once the server is
  // done with this connection.
  conn.read_to_end(std::chrono::seconds(30));
  const int64_t after = ::tessarune::testing::status_bytes("VmRSS:");
  const auto a = parse_raw_answer(conn.received());
  EXPECT_EQ(a.status, 431);
  EXPECT_EQ(a.header("Connection"), "close");
  EXPECT_TRUE(conn.peer_closed());
  // What was sent includes bytes still lying in socket buffers, so this bound is much looser than
  // the head's limit.
  EXPECT_LT(sent, size_t{64} << 20) << "the server read far past the head's limit before answering";
  EXPECT_LT(after, before + (int64_t{2} << 20)) << "before " << before << ", after " << after;
  // The warm-up request is the one run counted.
  EXPECT_EQ(handled.load(), 1);
}

TEST(Bounds, HeadLinesAndSizeHaveLimits) {
  Serving s;
  std::atomic<int> handled{0};
  ok_route(s, handled);
  s.start();
  struct Case {
    std::string name;
    std::string headers;
    int status;
  };
  // With Host and Connection, 98 more lines make 100.
  std::string lines100;
  for (int i = 0; i < 98; ++i) lines100 += "X-" + std::to_string(i) + ": v\r\n";
  const std::vector<Case> cases = {
      {"100 lines", lines100, 200},
      {"101 lines", lines100 + "X-more: v\r\n", 431},
      {"one line of 70 KiB", "X-Big: " + std::string(70 << 10, 'b') + "\r\n", 431},
      {"a target of 70 KiB", "", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConnection conn(s.port());
    // The long target is chosen by the case's name, because the table has a field for headers but
    // none for the target.
    const std::string target = tc.name.starts_with("a target") ? "/ok?" + std::string(70 << 10, 't') : "/ok";
    ASSERT_TRUE(conn.send(raw_request("GET", target, "127.0.0.1", tc.headers + "Connection: close\r\n")));
    const auto a = parse_raw_answer(conn.read_to_end());
    EXPECT_EQ(a.status, tc.status);
    if (tc.status == 431) {
      EXPECT_EQ(a.header("Connection"), "close");
    }
  }
  // Of the four cases only the one with exactly 100 lines gets through to the handler.
  EXPECT_EQ(handled.load(), 1);
}

TEST(Bounds, AHeadSentAByteASecondIsDroppedAfterTenSeconds) {
  Serving s;
  std::atomic<int> handled{0};
  ok_route(s, handled);
  s.start();
  RawConnection conn(s.port());
  // The padding alone is 40 bytes, so at one byte a second the head cannot be complete within the
  // 20 s allowed below.
  const std::string head = raw_request("GET", "/ok", "127.0.0.1", "X-Slow: " + std::string(40, 's') + "\r\n");
  const auto start = Clock::now();
  size_t i = 0;
  for (; i < head.size() && conn.send(head.substr(i, 1)); ++i) {
    // The predicate is never satisfied, so this serves as a one-second pause that also notices
    // when the server closes.
    conn.read_until([](const std::string&) { return false; }, std::chrono::seconds(1));
    if (conn.peer_closed()) break;
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  // The drop can show in two ways: as a close seen while reading, or as a send that fails and ends
  // the loop early.
  EXPECT_TRUE(conn.peer_closed() || i < head.size())
      << "the whole head got through in " << took.count() << " s";
  EXPECT_GE(took.count(), 9);
  EXPECT_LE(took.count(), 20);
  // The connection is closed without any answer, unlike the 431 for a head that is too large.
  EXPECT_EQ(conn.received(), "");
  EXPECT_EQ(handled.load(), 0);
}

TEST(Bounds, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  Serving s;
  s.start();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  // With an unlimited hard limit the exact result is left open, and the test asks only that the
  // soft limit did not go down.
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
}

// A server in a child process whose descriptors are limited to limit; its log lines arrive on
// log_fd. GET /stream opens an event stream that stays open.
pid_t serve_in_child(rlim_t limit, int& port, int& log_fd) {
  // One pipe hands the chosen port to the parent, the other carries the log lines.
  int ports[2], logs[2];
  if (::pipe(ports) != 0 || ::pipe(logs) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ports[1]);
    ::close(logs[1]);
    // Blocks until the child is serving. If the child dies first the read meets the end of the
    // pipe, because the parent has closed its own write end, and port becomes 0 for the caller to
    // check.
    if (::read(ports[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(ports[0]);
    log_fd = logs[0];
    return pid;
  }
  ::close(ports[0]);
  ::close(logs[0]);
  // The hard limit is lowered together with the soft one; otherwise the server would raise the
  // soft limit back to the old hard one.
  const rlimit rl{limit, limit};
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(2);
  struct ToPipe final : Logger {
    explicit ToPipe(int fd) : fd(fd) {}
    void log(const tessarune::Context&, LogLevel, std::string_view text, std::source_location) override {
      const std::string line = std::string(text) + "\n";
      (void)!::write(fd, line.data(), line.size());
    }
    int fd;
  };
  set_logger(std::make_shared<ToPipe>(logs[1]));
  Server server("127.0.0.1:0");
  std::mutex mu;
  // Holding the handles keeps the streams, and so their connections, open after the handlers have
  // returned.
  std::vector<std::shared_ptr<EventStream>> held;
  server.handle("GET", "/stream", [&](Context& c) {
    auto st = c.event_stream();
    st->send("open");
    std::lock_guard lock(mu);
    held.push_back(std::move(st));
  });
  // listen() blocks, so it gets its own thread while this one waits for the port and reports it.
  std::thread serving([&] { (void)server.listen(); });
  while (server.port() == 0 || !server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int p = server.port();
  (void)!::write(ports[1], &p, sizeof p);
  serving.join();  // until the parent kills the process
  ::_exit(0);
}

TEST(Bounds, ConnectionsBeyondTheLimitAreClosedAtOnceAndLoggedOnce) {
  // 700 descriptors leave room for 444 connections: 256 stay for files, pipes and children.
  constexpr int kLimit = 444;
  int port = 0, log_fd = -1;
  // A separate process, since the descriptor limit applies to a whole process and would otherwise
  // restrict the test itself.
  const pid_t child = serve_in_child(700, port, log_fd);
  ASSERT_GT(child, 0);
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < kLimit; ++i) {
    open.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(open.back()->send(raw_request("GET", "/stream")));
  }
  // Reading the first event from every connection proves that all 444 are accepted and held before
  // the extra ones try.
  for (auto& c : open) ASSERT_THAT(c->read_until("data:open\n\n"), ::testing::HasSubstr("data:open"));

  for (int i = 0; i < 3; ++i) {
    RawConnection extra(port);
    // The connect itself succeeds; the refusal shows as a close without a single byte of answer.
    ASSERT_TRUE(extra.connected());
    (void)extra.send(raw_request("GET", "/stream"));
    extra.read_to_end(std::chrono::seconds(10));
    EXPECT_TRUE(extra.peer_closed()) << i;
    EXPECT_EQ(extra.received(), "") << i;
  }
  // Room again once connections close.
  open.resize(kLimit - 10);
  std::string answer;
  // The server needs a moment to notice the ten closed connections, so attempts are repeated, with
  // a 50 ms pause after each empty answer.
  for (int tries = 0; tries < 100 && answer.find("data:open") == std::string::npos; ++tries) {
    RawConnection again(port);
    (void)again.send(raw_request("GET", "/stream"));
    answer = again.read_until("data:open", std::chrono::seconds(5));
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::string logged;
  char buf[4096];
  // Reads to the end of the pipe, which is reached because the child, the last holder of a write
  // end, is dead. Reading earlier would block.
  for (ssize_t n; (n = ::read(log_fd, buf, sizeof buf)) > 0;) logged.append(buf, static_cast<size_t>(n));
  ::close(log_fd);
  // Three refusals within a minute make one line, written at the first.
  EXPECT_EQ(logged,
            "httpserver: the limit of 444 open connections was reached; connections closed at once since the "
            "last report: 1\n");
}

TEST(Streams, OpenStreamsHoldNoThread) {
  constexpr int kStreams = 300;
  Serving s;
  std::mutex mu;
  std::vector<std::shared_ptr<EventStream>> held;
  s.server->handle("GET", "/stream", [&](Context& c) {
    auto st = c.event_stream();
    st->send("open");
    // Handlers may run at the same time, and the vector is also read by the test thread.
    std::lock_guard lock(mu);
    held.push_back(std::move(st));
  });
  s.start();
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < kStreams; ++i) {
    conns.push_back(std::make_unique<RawConnection>(s.port()));
    ASSERT_TRUE(conns.back()->send(raw_request("GET", "/stream")));
  }
  for (auto& c : conns) ASSERT_THAT(c->read_until("data:open\n\n"), ::testing::HasSubstr("data:open"));
  // Every handler returned; the streams stay open without a thread of their own.
  EXPECT_LT(thread_count(), kStreams / 4);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(held.size(), size_t{kStreams});
    // Sending from the test thread shows that a stream stays usable outside the handler that
    // opened it.
    for (auto& st : held) EXPECT_TRUE(st->send("later"));
    held.clear();  // the last handles go: the responses end
  }
  // The zero-length chunk ends a chunked response, so each stream was finished properly and not
  // just cut off.
  for (auto& c : conns) EXPECT_THAT(c->read_until("0\r\n\r\n"), ::testing::HasSubstr("data:later\n\n"));
}

TEST(Streams, AClientThatReadsNothingForAMinuteIsDropped) {
  Serving s;
  std::shared_ptr<EventStream> stream;
  // Tells the test thread that the handler has stored the stream; using the pointer before that
  // would race with the assignment.
  Signal opened;
  s.server->handle("GET", "/stream", [&](Context& c) {
    stream = c.event_stream();
    opened.close();
  });
  s.start();
  RawConnection conn(s.port(), 4096);
  ASSERT_TRUE(conn.send(raw_request("GET", "/stream")));
  ASSERT_TRUE(opened.wait_for(std::chrono::seconds(30)));
  conn.read_until("\r\n\r\n");
  // The client reads no more; sends wait while the stream holds a quarter of a megabyte, so what
  // is held for it stays bounded, until the engine gives up on it.
  const std::string event(16 << 10, 'e');
  const auto start = Clock::now();
  // Counts what send() accepted. The loop ends when send() returns false, which happens once the
  // engine has dropped the client.
  size_t accepted = 0;
  while (stream->send(event)) accepted += event.size();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  // The window around one minute leaves room for coarse timers and for the time taken to fill the
  // buffers first.
  EXPECT_GE(took.count(), 55);
  EXPECT_LE(took.count(), 110);
  // Far more than the stream may hold, yet low enough to fail if events were queued without limit
  // during that minute.
  EXPECT_LT(accepted, size_t{32} << 20);
  EXPECT_TRUE(stream->closed());
  stream.reset();
}

}  // namespace
}  // namespace tessarune::httpserver
