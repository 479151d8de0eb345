/*
 * Polls fake HTTP servers with Checker::Wait, which asks GET /v2/health until an answer shows the
 * expected server or something ends the wait. Four endings are covered: ready, deadline passed,
 * process gone and context cancelled. Each failure is recognised by its message or error value.
 * Tests that expect another ending than the deadline set a timeout of 30 s or more, so that a slow
 * machine does not reach it first.
 */
#include "desktop/health/health.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/port/port.h"
#include "support/fake_openai.h"

namespace tessarune::desktop::health {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenAI;
using testing::FakeReply;

// The configVersion key makes the difference: kForeign is also a successful JSON answer with
// status ok, but it lacks the key.
const FakeReply kOurs{.body = R"({"status":"ok","configVersion":"abc","deferred":[]})"};
const FakeReply kForeign{.body = R"({"status":"ok"})"};

// The default checker with times short enough for a test.
Checker quick(Duration timeout = 300ms) {
  // With a 20 ms interval and the default 300 ms timeout, a wait has room for about 15 polls.
  Checker c = Default();
  c.Interval = 20ms;
  c.Timeout = timeout;
  return c;
}

std::string addr_of(const FakeOpenAI& fake) {
  return "127.0.0.1:" + std::to_string(fake.port());
}

TEST(Wait, ReadyOnceAnObjectWithConfigVersionComes) {
  FakeOpenAI fake;
  // Not ready yet: a failing answer, a body that is no JSON, JSON that is no object.
  fake.push(FakeReply{.status = 503, .body = R"({"configVersion":"abc"})"});
  fake.push(FakeReply{.content_type = "text/plain", .body = "configVersion"});
  fake.push(FakeReply{.body = R"(["configVersion"])"});
  fake.push(kForeign);
  fake.push(kOurs);
  ASSERT_TRUE(quick(30s).Wait(Context(), addr_of(fake)));
  const auto requests = fake.requests();
  // One request for each queued reply: the first four are refused and the fifth ends the wait.
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/v2/health");
  }
}

TEST(Wait, AForeignServerIsPolledToTheDeadline) {
  FakeOpenAI fake;
  // Far more replies than 300 ms of polling can use up, so the server keeps giving the foreign
  // answer until the deadline.
  for (int i = 0; i < 1000; ++i) fake.push(kForeign);
  auto waited = quick().Wait(Context(), addr_of(fake));
  ASSERT_FALSE(waited);
  // ErrNotOurs is not the cause that the text carries.
  EXPECT_EQ(waited.error().message(), "health: " + addr_of(fake) + " did not become ready within 300ms");
  EXPECT_GT(fake.requests().size(), 1u) << "it gave up at the first foreign answer";
}

TEST(Wait, NobodyListeningTimesOutWithTheShortText) {
  auto port = port::Free();
  ASSERT_TRUE(port.has_value());
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  auto waited = quick().Wait(Context(), addr);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "health: " + addr + " did not become ready within 300ms");
}

TEST(Wait, AnAddressThatMakesNoRequestCarriesTheCause) {
  // A port that is no number prevents the request itself. Unlike a refused connection, this cause
  // is appended after the timeout text.
  auto waited = quick(100ms).Wait(Context(), "127.0.0.1:notaport");
  ASSERT_FALSE(waited);
  EXPECT_TRUE(
      waited.error().message().starts_with("health: 127.0.0.1:notaport did not become ready within 100ms: "))
      << waited.error().message();
}

TEST(Wait, EndsWhenTheProcessIsGone) {
  FakeOpenAI fake;
  std::atomic<int> asked{0};
  // Alive for the first look only.
  auto waited = quick(30s).Wait(Context(), addr_of(fake), [&] { return asked++ == 0; });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "health: the server process exited before it became ready");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(Wait, EndsWithTheContext) {
  FakeOpenAI fake;
  auto [ctx, cancel] = with_cancel(Context());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto waited = quick(60s).Wait(ctx, addr_of(fake));
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(is(waited.error(), ErrCanceled)) << waited.error().message();
}

}  // namespace
}  // namespace tessarune::desktop::health
