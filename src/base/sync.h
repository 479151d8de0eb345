// Signal, bounded Channel<T> and single-consumer streams.
//
// Every waiting operation can be woken by a Context. Channels and streams close from either side:
// a producer never blocks on a reader that left, and a reader never waits on a producer that left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tessarune {

// A one-shot event: closed once, awaited by any number of threads.
class Signal {
 public:
  // Notifies under the lock: a waiter may destroy the signal as soon as it sees it closed, so
  // nothing here may touch the state once the lock is released.
  void close() {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      state_->cv.notify_all();
      hooks.swap(state_->hooks);
    }
    for (auto& hook : hooks) hook();
  }
  // Runs fn once the signal is closed: at once on this thread when it is, else on the closing
  // thread. fn must not block.
  void on_close(std::function<void()> fn) const {
    {
      std::lock_guard lock(state_->mu);
      if (!state_->closed) {
        state_->hooks.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  void wait() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->closed; });
  }
  // True when closed within the timeout.
  bool wait_for(Duration timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->closed; });
  }
  // True when closed; false when ctx ended first.
  bool wait(const Context& ctx) const {
    auto s = state_;
    DoneRegistration reg = ctx.on_done([s] {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->closed || ctx.done(); });
    return s->closed;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::vector<std::function<void()>> hooks;  // on_close's, until the close
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

namespace detail {

// The queue behind Channel and streams. capacity 0 means unbounded.
template <class T>
struct Queue {
  explicit Queue(size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable readable, writable;
  std::deque<T> items;
  size_t capacity;
  bool closed = false;
  std::function<void()> on_close;  // run once, by the first close
  // Run after every item queued and after the close; shared, so it is called outside the lock.
  std::shared_ptr<const std::function<void()>> notify;

  void close() {
    std::function<void()> hook;
    std::shared_ptr<const std::function<void()>> wake;
    {
      std::lock_guard lock(mu);
      closed = true;
      hook = std::exchange(on_close, nullptr);
      wake = notify;
    }
    readable.notify_all();
    writable.notify_all();
    if (hook) hook();
    if (wake) (*wake)();
  }

  // Runs fn at the first close, or at once when closed already.
  void when_closed(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!closed) {
        on_close = std::move(fn);
        return;
      }
    }
    fn();
  }

  void wake() {
    std::lock_guard lock(mu);
    readable.notify_all();
    writable.notify_all();
  }

  // False once closed or when ctx ended.
  bool push(T v, const Context* ctx) {
    std::unique_lock lock(mu);
    auto stop = [&] { return closed || (ctx != nullptr && ctx->done()); };
    writable.wait(lock, [&] { return stop() || capacity == 0 || items.size() < capacity; });
    if (stop()) return false;
    items.push_back(std::move(v));
    const auto wake = notify;
    lock.unlock();
    readable.notify_one();
    if (wake) (*wake)();
    return true;
  }

  bool try_push(T v) {
    std::unique_lock lock(mu);
    if (closed || (capacity != 0 && items.size() >= capacity)) return false;
    items.push_back(std::move(v));
    const auto wake = notify;
    lock.unlock();
    readable.notify_one();
    if (wake) (*wake)();
    return true;
  }

  // Drains what is queued after a close; nullopt once closed and empty, or when ctx ended.
  std::optional<T> pop(const Context* ctx) {
    std::unique_lock lock(mu);
    readable.wait(lock, [&] { return !items.empty() || closed || (ctx != nullptr && ctx->done()); });
    if (items.empty() || (ctx != nullptr && ctx->done())) return std::nullopt;
    T v = std::move(items.front());
    items.pop_front();
    lock.unlock();
    writable.notify_one();
    return v;
  }

  std::optional<T> try_pop() {
    std::unique_lock lock(mu);
    if (items.empty()) return std::nullopt;
    T v = std::move(items.front());
    items.pop_front();
    lock.unlock();
    writable.notify_one();
    return v;
  }
};

template <class T>
DoneRegistration wake_on_done(const Context& ctx, const std::shared_ptr<Queue<T>>& q) {
  return ctx.on_done([q] { q->wake(); });
}

}  // namespace detail

// A bounded multi-producer, multi-consumer queue. Copies share one channel.
template <class T>
class Channel {
 public:
  // capacity 0 makes the channel unbounded.
  explicit Channel(size_t capacity) : q_(std::make_shared<detail::Queue<T>>(capacity)) {}

  // Blocks while full; false once closed.
  bool send(T v) { return q_->push(std::move(v), nullptr); }
  // Also false when ctx ends first.
  bool send(const Context& ctx, T v) {
    DoneRegistration reg = detail::wake_on_done(ctx, q_);
    return q_->push(std::move(v), &ctx);
  }
  bool try_send(T v) { return q_->try_push(std::move(v)); }

  // Blocks until an item arrives; nullopt once closed and drained.
  std::optional<T> recv() { return q_->pop(nullptr); }
  // Also nullopt when ctx ends first.
  std::optional<T> recv(const Context& ctx) {
    DoneRegistration reg = detail::wake_on_done(ctx, q_);
    return q_->pop(&ctx);
  }
  std::optional<T> try_recv() { return q_->try_pop(); }

  // Either side may close: blocked senders fail, receivers drain what is queued.
  void close() { q_->close(); }
  // A reader that holds no thread while it waits: fn runs on the sender's thread after every item
  // queued, and on the closing thread after the close. fn must not block; none removes it.
  void set_notify(std::function<void()> fn) {
    auto wake = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
    std::lock_guard lock(q_->mu);
    q_->notify = std::move(wake);
  }
  bool closed() const {
    std::lock_guard lock(q_->mu);
    return q_->closed;
  }

 private:
  std::shared_ptr<detail::Queue<T>> q_;
};

namespace detail {
// An item, or the final error.
template <class T>
using StreamItem = Result<T>;
}  // namespace detail

template <class T>
class StreamWriter;

// The reading end of a stream: items in order, then either a clean end or one final error.
// Destroying or closing the reader tells the writer to stop; its sends then fail silently.
template <class T>
class StreamReader {
 public:
  StreamReader() = default;
  StreamReader(StreamReader&&) noexcept = default;
  StreamReader& operator=(StreamReader&& o) noexcept {
    if (this != &o) {
      close();
      q_ = std::move(o.q_);
      pull_ = std::move(o.pull_);
    }
    return *this;
  }
  ~StreamReader() { close(); }

  // The next item; nullopt at the clean end; the final error as the error.
  Result<std::optional<T>> recv() {
    if (pull_) return pulled(nullptr);
    return take(q_ ? q_->pop(nullptr) : std::nullopt);
  }
  Result<std::optional<T>> recv(const Context& ctx) {
    if (pull_) {
      if (ctx.done()) return fail(context_error(ctx));
      return pulled(&ctx);
    }
    if (!q_) return std::optional<T>();
    DoneRegistration reg = detail::wake_on_done(ctx, q_);
    auto item = q_->pop(&ctx);
    if (!item && ctx.done()) return fail(context_error(ctx));
    return take(std::move(item));
  }
  // With the context when one is given (a pulling stage hands its reader's on).
  Result<std::optional<T>> recv(const Context* ctx) { return ctx != nullptr ? recv(*ctx) : recv(); }

  void close() {
    if (q_) {
      q_->close();
      q_.reset();
    }
    pull_.reset();
  }
  bool valid() const { return q_ != nullptr || pull_ != nullptr; }

  // A finished stream of the given items.
  static StreamReader from(std::vector<T> items, std::optional<Error> final_error = std::nullopt);

  // Answers recv as it does, with the reader's context (null for none); it runs on the reader's
  // thread as items are asked for, so a stage that only reshapes another stream's items costs no
  // thread and no hand-over. After its end or its error it is destroyed, as on close.
  using Pull = std::move_only_function<Result<std::optional<T>>(const Context* ctx)>;
  static StreamReader pulling(Pull pull) {
    StreamReader r;
    r.pull_ = std::make_unique<Pull>(std::move(pull));
    return r;
  }

 private:
  template <class U>
  friend std::pair<StreamReader<U>, StreamWriter<U>> make_stream(size_t capacity);
  explicit StreamReader(std::shared_ptr<detail::Queue<detail::StreamItem<T>>> q) : q_(std::move(q)) {}

  Result<std::optional<T>> take(std::optional<detail::StreamItem<T>> item) {
    if (!item) return std::optional<T>();
    if (!*item) return fail(std::move(*item).error());
    return std::optional<T>(std::move(**item));
  }

  Result<std::optional<T>> pulled(const Context* ctx) {
    Result<std::optional<T>> item = (*pull_)(ctx);
    // A wait that its context ended is no end of the stream.
    if (item ? !*item : ctx == nullptr || !ctx->done()) pull_.reset();
    return item;
  }

  std::shared_ptr<detail::Queue<detail::StreamItem<T>>> q_;
  std::unique_ptr<Pull> pull_;
};

// The writing end. Destroying it ends the stream cleanly unless an error was sent.
template <class T>
class StreamWriter {
 public:
  StreamWriter() = default;
  StreamWriter(StreamWriter&&) noexcept = default;
  StreamWriter& operator=(StreamWriter&& o) noexcept {
    if (this != &o) {
      close();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~StreamWriter() { close(); }

  // Blocks while the stream is full; false once the reader left (the item is dropped).
  bool send(T v) { return q_ && q_->push(detail::StreamItem<T>(std::move(v)), nullptr); }
  bool send(const Context& ctx, T v) {
    if (!q_) return false;
    DoneRegistration reg = detail::wake_on_done(ctx, q_);
    return q_->push(detail::StreamItem<T>(std::move(v)), &ctx);
  }
  // Ends the stream with err as its final item.
  void send_error(Error err) {
    if (!q_) return;
    // A final error is never dropped for want of room.
    {
      std::lock_guard lock(q_->mu);
      if (!q_->closed) q_->items.push_back(detail::StreamItem<T>(fail(std::move(err))));
    }
    close();
  }
  // True once the reader left.
  bool reader_gone() const {
    if (!q_) return true;
    std::lock_guard lock(q_->mu);
    return q_->closed;
  }
  // Runs fn once the stream is closed from either end (at once when it is already), on the closing
  // thread: a producer blocked elsewhere, in a transfer, learns so that the reader left. fn must not
  // block. A second call replaces the first.
  void on_close(std::function<void()> fn) {
    if (q_) q_->when_closed(std::move(fn));
  }
  void close() {
    if (q_) {
      q_->close();
      q_.reset();
    }
  }

 private:
  template <class U>
  friend std::pair<StreamReader<U>, StreamWriter<U>> make_stream(size_t capacity);
  explicit StreamWriter(std::shared_ptr<detail::Queue<detail::StreamItem<T>>> q) : q_(std::move(q)) {}
  std::shared_ptr<detail::Queue<detail::StreamItem<T>>> q_;
};

// A new stream; capacity 0 makes it unbounded (its writer never blocks).
template <class T>
std::pair<StreamReader<T>, StreamWriter<T>> make_stream(size_t capacity) {
  auto q = std::make_shared<detail::Queue<detail::StreamItem<T>>>(capacity);
  return {StreamReader<T>(q), StreamWriter<T>(q)};
}

template <class T>
StreamReader<T> StreamReader<T>::from(std::vector<T> items, std::optional<Error> final_error) {
  auto [reader, writer] = make_stream<T>(0);
  for (auto& item : items) writer.send(std::move(item));
  if (final_error) writer.send_error(std::move(*final_error));
  return std::move(reader);
}

}  // namespace tessarune
