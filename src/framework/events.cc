/*
 * Implements a bounded pipe of agent events and the context flag for kept replies. Emitters share
 * a Producer, which shares the queue with the iterator; one mutex guards the events and both end
 * flags. Emitting waits on writable and reading on readable, and each side wakes the other after
 * changing the queue. Finishing lets queued events drain, whereas closing discards them.
 */
#include "framework/events.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tessarune::framework {

namespace detail {

struct EventQueue {
  // A capacity of 0 becomes 1, since push needs size below capacity and would otherwise never
  // accept an event.
  explicit EventQueue(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mu;
  std::condition_variable readable, writable;
  std::deque<AgentEvent> events;
  std::size_t capacity;
  bool finished = false;  // by the producers
  bool closed = false;    // by the consumer

  bool push(const Context* ctx, AgentEvent event) {
    std::unique_lock lock(mu);
    writable.wait(lock,
                  [&] { return closed || finished || events.size() < capacity || (ctx && ctx->done()); });
    // An ended ctx only stops the waiting. At capacity 32, an event is still queued when 31 are
    // waiting and dropped when 32 are.
    if (closed || finished || events.size() >= capacity) return false;
    events.push_back(std::move(event));
    lock.unlock();
    readable.notify_one();
    return true;
  }

  void wake() {
    // The lock keeps this wake-up from falling between a waiter's test of ctx and its sleep, where
    // it would be lost.
    std::lock_guard lock(mu);
    writable.notify_all();
  }
};

}  // namespace detail

// Separate from the queue because the iterator holds the queue too: only the emitters' copies may
// decide when the pipe finishes.
struct AgentEventEmitter::Producer {
  explicit Producer(std::shared_ptr<detail::EventQueue> queue) : q(std::move(queue)) {}
  ~Producer() { finish(); }
  void finish() {
    {
      std::lock_guard lock(q->mu);
      q->finished = true;
    }
    q->readable.notify_all();
    q->writable.notify_all();
  }
  std::shared_ptr<detail::EventQueue> q;
};

std::pair<AgentEventIterator, AgentEventEmitter> make_event_pipe(std::size_t capacity) {
  auto q = std::make_shared<detail::EventQueue>(capacity);
  return {AgentEventIterator(q), AgentEventEmitter(std::make_shared<AgentEventEmitter::Producer>(q))};
}

AgentEventIterator& AgentEventIterator::operator=(AgentEventIterator&& other) noexcept {
  if (this != &other) {
    // Closes the old pipe first, so emitters blocked on it are released.
    close();
    q_ = std::move(other.q_);
  }
  return *this;
}

std::optional<AgentEvent> AgentEventIterator::next() {
  if (!q_) return std::nullopt;
  std::unique_lock lock(q_->mu);
  q_->readable.wait(lock, [&] { return q_->closed || q_->finished || !q_->events.empty(); });
  // With two events queued at finish, two calls return them and the third gives nullopt; after
  // close the first already does.
  if (q_->closed || q_->events.empty()) return std::nullopt;
  AgentEvent event = std::move(q_->events.front());
  q_->events.pop_front();
  lock.unlock();
  q_->writable.notify_one();
  return event;
}

void AgentEventIterator::close() {
  if (!q_) return;
  std::deque<AgentEvent> dropped;  // released outside the lock: their streams close as they go
  {
    std::lock_guard lock(q_->mu);
    q_->closed = true;
    dropped.swap(q_->events);
  }
  q_->readable.notify_all();
  q_->writable.notify_all();
}

bool AgentEventEmitter::emit(const Context& ctx, AgentEvent event) const {
  if (!p_) return false;
  auto q = p_->q;
  // push sleeps on writable, which the end of ctx would not signal by itself. reg must stay alive
  // until push returns.
  DoneRegistration reg = ctx.on_done([q] { q->wake(); });
  return q->push(&ctx, std::move(event));
}

bool AgentEventEmitter::emit(AgentEvent event) const {
  return p_ && p_->q->push(nullptr, std::move(event));
}

void AgentEventEmitter::finish() const {
  if (p_) p_->finish();
}

namespace {
const ContextKey<bool> kRepliesKeptKey{"framework.replies_kept"};
}

Context with_replies_kept(const Context& ctx) {
  return ctx.with_value(kRepliesKeptKey, true);
}

bool replies_kept(const Context& ctx) {
  const bool* kept = ctx.value(kRepliesKeptKey);
  return kept != nullptr && *kept;
}

}  // namespace tessarune::framework
