#include "run/publisher.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessarune::run {
namespace {

using contract::RunEvent;
using contract::RunEventKind;

RunEvent numbered(int n) {
  return RunEvent{.Kind = RunEventKind::text_delta, .RunID = "r1", .Text = std::to_string(n)};
}

// Everything queued until the queue ends; fails the test if the queue does not end.
std::vector<int> drain(subscription& s) {
  std::vector<int> out;
  Channel<RunEvent> ch = s.Events();
  for (;;) {
    auto ev = ch.try_recv();
    if (!ev) {
      EXPECT_TRUE(ch.closed()) << "the queue is still open after " << out.size() << " events";
      return out;
    }
    out.push_back(std::stoi(ev->Text));
  }
}

std::vector<int> range(int first, int last) {
  std::vector<int> v;
  for (int i = first; i <= last; ++i) v.push_back(i);
  return v;
}

TEST(Publisher, LateSubscriberGetsTheLastThousandThenLiveEvents) {
  auto p = publisher::make(true);
  for (int i = 1; i <= 1500; ++i) p->Publish(numbered(i));
  auto s = p->Subscribe();
  for (int i = 1501; i <= 1510; ++i) p->Publish(numbered(i));
  p->Close();
  EXPECT_EQ(drain(*s), range(501, 1510));
  EXPECT_FALSE(s->Truncated());
}

TEST(Publisher, SubscriberAfterCloseGetsTheWindowThenTheEnd) {
  auto p = publisher::make(true);
  for (int i = 1; i <= 3; ++i) p->Publish(numbered(i));
  p->Close();
  p->Publish(numbered(4));  // dropped
  auto s = p->Subscribe();
  EXPECT_EQ(drain(*s), range(1, 3));
  EXPECT_FALSE(s->Truncated());
  EXPECT_EQ(p->watcherCount(), 0u);
}

TEST(Publisher, SubscriberThatFallsBehindIsDroppedAtTheFirstEventThatDoesNotFit) {
  auto p = publisher::make(true);
  auto idle = p->Subscribe();
  auto reader = p->Subscribe();
  std::vector<int> seen;
  Channel<RunEvent> ch = reader->Events();
  for (int i = 1; i <= static_cast<int>(kSubscriberQueue); ++i) {
    p->Publish(numbered(i));
    seen.push_back(std::stoi(ch.recv()->Text));
  }
  EXPECT_FALSE(idle->Truncated());
  EXPECT_EQ(p->watcherCount(), 2u);

  p->Publish(numbered(1065));
  seen.push_back(std::stoi(ch.recv()->Text));
  EXPECT_TRUE(idle->Truncated());
  EXPECT_EQ(p->watcherCount(), 1u);
  EXPECT_EQ(drain(*idle), range(1, 1064));

  p->Publish(numbered(1066));
  seen.push_back(std::stoi(ch.recv()->Text));
  EXPECT_EQ(seen, range(1, 1066));
  EXPECT_FALSE(reader->Truncated());
}

TEST(Publisher, CloseOfASubscriptionLeavesThePublisherAndIsSafeLater) {
  auto p = publisher::make(true);
  auto a = p->Subscribe();
  auto b = p->Subscribe();
  a->Close();
  EXPECT_EQ(p->watcherCount(), 1u);
  EXPECT_TRUE(a->Events().closed());
  a->Close();
  p->Publish(numbered(1));
  EXPECT_FALSE(a->Truncated());

  // A reader that closes its queue itself is removed at the next event, not marked truncated.
  b->Events().close();
  p->Publish(numbered(2));
  EXPECT_TRUE(p->empty());
  EXPECT_FALSE(b->Truncated());

  auto c = p->Subscribe();
  p.reset();  // the turn is gone; its subscription still closes cleanly
  c->Close();
  EXPECT_TRUE(c->Events().closed());
}

TEST(Publisher, ProgressHookRunsForEveryPublishedEventBeforeItIsFannedOut) {
  auto p = publisher::make(true);
  auto s = p->Subscribe();
  Channel<RunEvent> ch = s->Events();
  std::vector<int> queued_when_called;
  p->setProgress([&] {
    // The event being published has not reached the subscriber yet.
    int queued = 0;
    while (ch.try_recv()) ++queued;
    queued_when_called.push_back(queued);
  });
  p->Publish(numbered(1));
  p->Publish(numbered(2));
  p->Close();
  p->Publish(numbered(3));  // after Close: dropped, no hook
  EXPECT_EQ(queued_when_called, (std::vector<int>{0, 1}));
  EXPECT_EQ(drain(*s), (std::vector<int>{2}));
}

TEST(Publisher, UnderLoadEverySubscriberSeesAnUnbrokenRunEachEventOnce) {
  constexpr int kEvents = 10'000;
  auto p = publisher::make(true);
  std::atomic<bool> finished{false};
  std::atomic<int> subscribers{0};
  std::atomic<int> broken{0};

  auto reader = [&](int id) {
    for (int round = 0; !finished.load() || round == 0; ++round) {
      auto s = p->Subscribe();
      ++subscribers;
      Channel<RunEvent> ch = s->Events();
      int prev = -1;
      const int want = 50 + 37 * ((id + round) % 7);  // leave after a varying number of events
      for (int got = 0; got < want; ++got) {
        auto ev = ch.recv();
        if (!ev) break;
        const int n = std::stoi(ev->Text);
        if (prev != -1 && n != prev + 1) ++broken;
        prev = n;
      }
      s->Close();
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) readers.emplace_back(reader, i);
  // A subscriber that never reads must not hold the producer up.
  auto idle = p->Subscribe();
  while (subscribers.load() < 6) std::this_thread::yield();  // every reader joins while events flow
  for (int i = 1; i <= kEvents / 2; ++i) p->Publish(numbered(i));
  // Every reader has left by now (done or dropped); wait until one came back, however slow the
  // machine, so the second half flows to subscribers that joined mid-stream.
  while (subscribers.load() < 7) std::this_thread::yield();
  for (int i = kEvents / 2 + 1; i <= kEvents; ++i) p->Publish(numbered(i));
  p->Close();
  finished = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(subscribers.load(), 6);
  EXPECT_TRUE(idle->Truncated());
  EXPECT_EQ(drain(*p->Subscribe()), range(kEvents - 999, kEvents));
}

TEST(SessionAnnouncer, BusReplaysNothingAndLivesWhileWatched) {
  sessionAnnouncer a;
  EXPECT_EQ(a.AnnounceWatchers("s1"), 0u);
  a.publish("s1", numbered(1));  // nobody watches: dropped, and no bus is made
  EXPECT_EQ(a.AnnounceWatchers("s1"), 0u);

  auto first = a.Announce("s1");
  a.publish("s1", numbered(2));
  auto second = a.Announce("s1");  // joins after event 2: sees only later ones
  a.publish("s1", numbered(3));
  a.publish("s2", numbered(99));
  EXPECT_EQ(a.AnnounceWatchers("s1"), 2u);
  EXPECT_EQ(a.AnnounceWatchers("s2"), 0u);

  first->Close();
  a.ReleaseAnnounce("s1");  // another client still watches: the bus stays
  EXPECT_EQ(a.AnnounceWatchers("s1"), 1u);
  a.publish("s1", numbered(4));

  second->Close();
  a.ReleaseAnnounce("s1");
  EXPECT_EQ(a.AnnounceWatchers("s1"), 0u);
  a.publish("s1", numbered(5));  // no bus any more: dropped

  auto third = a.Announce("s1");  // a new bus
  a.publish("s1", numbered(6));
  third->Close();

  EXPECT_EQ(drain(*first), (std::vector<int>{2, 3}));
  EXPECT_EQ(drain(*second), (std::vector<int>{3, 4}));
  EXPECT_EQ(drain(*third), (std::vector<int>{6}));
}

TEST(SessionAnnouncer, ApprovalResolvedOnePerPendingInterruptInOrder) {
  sessionAnnouncer a;
  auto s = a.Announce("s1");
  const std::vector<contract::PendingInterrupt> pending = {{.InterruptID = "int_a"},
                                                           {.InterruptID = "int_b"}};
  const std::vector<ApprovalDecision> decisions = {
      {.InterruptID = "int_other", .Approved = true, .Reason = "not asked"},
      {.InterruptID = "int_b", .Approved = true, .Reason = "go ahead"},
      {.InterruptID = "int_b", .Approved = false, .Reason = "later one loses"},
  };
  a.announceApprovalResolved("s1", pending, decisions, "run-2");
  s->Close();

  Channel<RunEvent> ch = s->Events();
  auto ev1 = ch.try_recv();
  auto ev2 = ch.try_recv();
  ASSERT_TRUE(ev1 && ev2);
  EXPECT_FALSE(ch.try_recv());
  EXPECT_EQ(ev1->Kind, RunEventKind::approval_resolved);
  EXPECT_EQ(ev1->RunID, "run-2");
  EXPECT_EQ(ev1->InterruptID, "int_a");
  EXPECT_FALSE(ev1->Approved);
  EXPECT_EQ(ev1->Reason, "");
  EXPECT_EQ(ev2->InterruptID, "int_b");
  EXPECT_TRUE(ev2->Approved);
  EXPECT_EQ(ev2->Reason, "go ahead");
}

}  // namespace
}  // namespace tessarune::run
