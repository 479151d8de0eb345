/*
 * Runs both ends of the wake-up in one process: Notify signals a pid, and Listen turns the
 * SIGUSR1s that arrive into requests read one by one with Next. The fixture first installs a
 * handler that does nothing, because the default action of SIGUSR1 would end the test program, and
 * at_rest compares the current handler with it to tell whether a listener still holds the signal.
 * Next waits for a request and returns false once the context has ended; the earlier handler is
 * back when the last listener is done.
 */
#include "desktop/wake/wake.h"

#include <signal.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "process/process.h"

namespace tessarune::desktop::wake {
namespace {

void do_nothing(int) {}

// Runs the test with SIGUSR1 handled by a handler that does nothing, as the window mode has it,
// and puts the old handling back.
class Wake : public ::testing::Test {
 protected:
  Wake() {
    struct sigaction nothing {};
    nothing.sa_handler = do_nothing;
    ::sigaction(SIGUSR1, &nothing, &old_);
  }
  ~Wake() override { ::sigaction(SIGUSR1, &old_, nullptr); }

  static bool at_rest() {
    struct sigaction now {};
    ::sigaction(SIGUSR1, nullptr, &now);
    return now.sa_handler == do_nothing;
  }

  struct sigaction old_ {};
};

TEST_F(Wake, NotifyRefusesAnUnknownPid) {
  EXPECT_EQ(Notify("/x/.ui.lock", 0).error().message(), "wake: the window's pid is unknown");
  EXPECT_EQ(Notify("/x/.ui.lock", -4).error().message(), "wake: the window's pid is unknown");
}

TEST_F(Wake, NotifyReportsAProcessThatIsGone) {
  auto child = process::Child::start(process::Spec{.argv = {"/bin/true"}});
  ASSERT_TRUE(child);
  const pid_t pid = (*child)->pid();
  // Reaped here, so that the pid names no process, not even a zombie, when Notify signals it.
  ASSERT_TRUE((*child)->wait(Context()));
  auto r = Notify("/x/.ui.lock", pid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "wake: signal the window process " + std::to_string(pid) + ": no such process");
}

TEST_F(Wake, ASignalWhileListeningIsARequest) {
  auto [ctx, cancel] = with_cancel(Context());
  auto requests = Listen(ctx, "/x/.ui.lock");
  ASSERT_TRUE(requests) << requests.error().message();
  EXPECT_FALSE(at_rest()) << "listening catches the signal";
  // Next blocks, so it waits on a thread of its own while this one sends the signal. The order
  // does not matter: a signal that comes first is kept as a request.
  auto next = std::async(std::launch::async, [&] { return (*requests)->Next(); });
  ASSERT_TRUE(Notify("/x/.ui.lock", ::getpid()));
  EXPECT_TRUE(next.get());

  cancel();
  EXPECT_FALSE((*requests)->Next()) << "the end of the context ends the stream";
  EXPECT_TRUE(at_rest()) << "the old handling is back";
  ::raise(SIGUSR1);  // and has no effect
}

TEST_F(Wake, SignalsWhileARequestWaitsCollapse) {
  auto [ctx, cancel] = with_cancel(Context());
  auto requests = Listen(ctx, "");
  ASSERT_TRUE(requests);
  for (int i = 0; i < 5; ++i) ::raise(SIGUSR1);  // each handled before raise returns
  EXPECT_TRUE((*requests)->Next());
  cancel();
  // One request may be left over, if a signal came in after an earlier one had already been taken
  // off, so zero and one are both right.
  int more = 0;
  while ((*requests)->Next()) ++more;
  EXPECT_LE(more, 1) << "five signals nobody took are at most two requests";
}

TEST_F(Wake, TwoListenersBothHearASignal) {
  auto [ctx, cancel] = with_cancel(Context());
  auto a = Listen(ctx, "");
  auto b = Listen(ctx, "");
  ASSERT_TRUE(a && b);
  ::raise(SIGUSR1);
  EXPECT_TRUE((*a)->Next());
  EXPECT_TRUE((*b)->Next());
  // Dropping one listener must not restore the handler while another needs it; only the end of b
  // does.
  a->reset();
  EXPECT_FALSE(at_rest()) << "the other still listens";
  cancel();
  EXPECT_FALSE((*b)->Next());
  EXPECT_TRUE(at_rest());
}

TEST_F(Wake, DroppingTheListenerStopsIt) {
  {
    auto requests = Listen(Context(), "");
    ASSERT_TRUE(requests);
  }
  EXPECT_TRUE(at_rest());
}

TEST_F(Wake, AnEndedContextListensNoMore) {
  auto [ctx, cancel] = with_cancel(Context());
  cancel();
  auto requests = Listen(ctx, "");
  ASSERT_TRUE(requests);
  // Listening on an ended context is no error: the stream is simply over from the start, and the
  // handler is as before.
  EXPECT_FALSE((*requests)->Next());
  EXPECT_TRUE(at_rest());
}

}  // namespace
}  // namespace tessarune::desktop::wake
