/*
 * Implements contexts as a tree of shared cancel states beside a chain of values. A derived
 * context gets its own state and registers a callback with its parent's, so cancelling runs down
 * the tree. Cancel functions, parents and the deadline thread all end a state through the same
 * cancel step, where the first caller fixes the error and cause. Values sit in a separate chain
 * that cancellation never touches, which is why detaching can keep them.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tessarune {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace detail {

// Nodes never change once built, so derived contexts share the older part of the chain without a
// lock.
struct ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> parent;
};

// The mutex guards the fields from done to next_id. A child holds its parent strongly, while the
// parent's callback holds the child weakly, so there is no ownership cycle.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The parent this state is registered with, to unregister on destruction.
  std::shared_ptr<CancelState> parent;
  uint64_t parent_registration = 0;

  // Without this, a long-lived parent would collect a dead callback for every child it ever had.
  ~CancelState() {
    if (parent) parent->unregister(parent_registration);
  }

  // Returns 0 when already done (fn is not stored then).
  uint64_t add(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (done) return 0;
    const uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  // Once cancel has taken the callbacks the id is no longer found, so this neither stops nor waits
  // for one that is being run.
  void unregister(uint64_t id) {
    std::lock_guard lock(mu);
    callbacks.erase(id);
  }

  void cancel(const Error& e, const Error& c) {
    std::map<uint64_t, std::function<void()>> fire;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      cause = c;
      // Callbacks are taken out under the lock but run after it is released, because a child's
      // callback locks this same mutex to read the error and would deadlock.
      fire.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : fire) fn();
  }
};

namespace {

// One thread fires every deadline; it holds the states weakly, so a forgotten context is freed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *timer;
  }

  void schedule(Context::Clock::time_point at, std::weak_ptr<CancelState> state) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{at, std::move(state)});
      // Started by the first deadline, under the lock, so two callers cannot start two threads.
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point at;
    std::weak_ptr<CancelState> state;
    bool operator<(const Entry& o) const { return at > o.at; }  // earliest on top
  };

  // Looks at the top of the queue again after every wake, so a newly added earlier deadline cuts a
  // longer wait short.
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto at = queue_.top().at;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      std::weak_ptr<CancelState> weak = queue_.top().state;
      queue_.pop();
      // Unlocked while cancelling, since a callback may itself schedule a deadline and need this
      // mutex.
      lock.unlock();
      if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry> queue_;
  std::thread thread_;
};

}  // namespace
}  // namespace detail

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    // Zeroing the source's id keeps its destructor from undoing the registration that has just
    // moved here.
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void DoneRegistration::reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->unregister(id_);
  }
  id_ = 0;
  state_.reset();
}

bool Context::done() const {
  if (!cancel_) return false;
  std::lock_guard lock(cancel_->mu);
  return cancel_->done;
}

std::optional<Error> Context::err() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard lock(cancel_->mu);
  return cancel_->err;
}

std::optional<Error> Context::cause() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard lock(cancel_->mu);
  return cancel_->cause;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard lock(cancel_->mu);
  return cancel_->deadline;
}

void Context::wait() const {
  if (!cancel_) {
    // The background never ends; block for good, as a wait on it would.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(cancel_->mu);
  cancel_->cv.wait(lock, [&] { return cancel_->done; });
}

bool Context::wait_for(Duration timeout) const {
  if (!cancel_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(cancel_->mu);
  return cancel_->cv.wait_for(lock, timeout, [&] { return cancel_->done; });
}

DoneRegistration Context::on_done(std::function<void()> fn) const {
  if (!cancel_) return {};
  // fn is copied, not moved, because an id of 0 means it was not stored and must still run here.
  const uint64_t id = cancel_->add(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return DoneRegistration(cancel_, id);
}

Context Context::with_raw_value(const void* key, std::shared_ptr<const void> value) const {
  Context c = *this;
  c.values_ = std::make_shared<const detail::ValueNode>(detail::ValueNode{key, std::move(value), values_});
  return c;
}

const void* Context::raw_value(const void* key) const {
  // Walks from the newest node to the oldest, so an inner value hides an outer one with the same
  // key.
  for (const detail::ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

Context Context::detach() const {
  Context c;
  c.values_ = values_;
  return c;
}

void CancelFunc::operator()() const {
  if (state_) state_->cancel(ErrCanceled, ErrCanceled);
}

// A custom cause changes only cause(); err() is still ErrCanceled.
void CancelFunc::operator()(Error cause) const {
  if (state_) state_->cancel(ErrCanceled, cause);
}

std::pair<Context, CancelFunc> with_cancel(const Context& parent) {
  auto state = std::make_shared<detail::CancelState>();
  if (parent.cancel_) {
    state->deadline = parent.deadline();
    std::weak_ptr<detail::CancelState> weak = state;
    std::weak_ptr<detail::CancelState> parent_weak = parent.cancel_;
    // Both captures are weak: a strong child would live as long as the parent, and a strong parent
    // would own itself through its callbacks.
    const uint64_t id = parent.cancel_->add([weak, parent_weak] {
      auto child = weak.lock();
      auto p = parent_weak.lock();
      if (!child || !p) return;
      std::optional<Error> e, c;
      {
        std::lock_guard lock(p->mu);
        e = p->err;
        c = p->cause;
      }
      child->cancel(*e, *c);
    });
    // The add itself reports a parent that has already ended, so no cancellation can slip in
    // between a check and the registration.
    if (id == 0) {
      state->cancel(*parent.err(), *parent.cause());
    } else {
      state->parent = parent.cancel_;
      state->parent_registration = id;
    }
  }
  Context c;
  c.cancel_ = state;
  c.values_ = parent.values_;
  return {c, CancelFunc(state)};
}

std::pair<Context, CancelFunc> with_deadline(const Context& parent, Context::Clock::time_point at) {
  auto [ctx, cancel] = with_cancel(parent);
  const auto inherited = ctx.deadline();
  // An earlier inherited deadline stands and needs no timer entry: with a parent ending in 2s,
  // asking for 5s still ends at 2s, through the parent.
  if (inherited && *inherited <= at) return {ctx, cancel};
  {
    std::lock_guard lock(ctx.cancel_->mu);
    ctx.cancel_->deadline = at;
  }
  // A deadline already past ends the context before it is returned. If the parent had ended first,
  // its error stays.
  if (Context::Clock::now() >= at) {
    ctx.cancel_->cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
  } else {
    detail::DeadlineTimer::instance().schedule(at, ctx.cancel_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> with_timeout(const Context& parent, Duration timeout) {
  return with_deadline(parent, Context::Clock::now() + timeout);
}

Error context_error(const Context& ctx) {
  const auto e = ctx.err();
  const auto c = ctx.cause();
  if (!e) return ErrCanceled;
  // With no separate cause the plain error is enough; joining would only repeat its text.
  if (!c || c->same(*e)) return *e;
  return Error::join(c->message(), {*c, *e});
}

}  // namespace tessarune
