// Context: cancellation with a cause, a deadline and typed values, passed to every blocking call.
//
// A Context is a cheap value. Cancelling a context cancels every context derived from it; values
// flow down through derivation. `detach()` keeps the values and drops the cancellation, for work
// that must outlive the request that started it. A default-constructed Context is the background:
// it is never cancelled and holds no values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace tessarune {

// err() of a context cancelled by its cancel function, or whose parent was.
extern const Error ErrCanceled;  // "context canceled"
// err() of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A typed key for context values; its address is its identity, so declare each once.
template <class T>
struct ContextKey {
  const char* name;
};

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

// Undoes an on_done registration when destroyed (or when reset()).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& other) noexcept { *this = std::move(other); }
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { reset(); }
  void reset();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<detail::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nullopt before.
  std::optional<Error> err() const;
  // The cause given to the cancel function, else err().
  std::optional<Error> cause() const;
  std::optional<Clock::time_point> deadline() const;

  void wait() const;                                     // until done (forever for the background)
  bool wait_for(Duration timeout) const;                 // true when done
  bool sleep(Duration d) const { return !wait_for(d); }  // false when the context ended first

  // Runs fn once when the context ends (at once, on this thread, if it already has). fn runs on the
  // cancelling thread and must not block. Keep the registration for as long as fn may run.
  [[nodiscard]] DoneRegistration on_done(std::function<void()> fn) const;

  template <class T>
  Context with_value(const ContextKey<T>& key, T value) const {
    return with_raw_value(&key, std::make_shared<const T>(std::move(value)));
  }
  // The nearest value under key, or nullptr.
  template <class T>
  const T* value(const ContextKey<T>& key) const {
    return static_cast<const T*>(raw_value(&key));
  }

  Context detach() const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> with_cancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> with_deadline(const Context& parent, Clock::time_point at);

  Context with_raw_value(const void* key, std::shared_ptr<const void> value) const;
  const void* raw_value(const void* key) const;

  std::shared_ptr<detail::CancelState> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
};

// Cancels its context (and everything derived from it). Calling it again has no effect.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(Error cause) const;

 private:
  friend std::pair<Context, CancelFunc> with_cancel(const Context& parent);
  friend std::pair<Context, CancelFunc> with_deadline(const Context& parent, Context::Clock::time_point at);
  explicit CancelFunc(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

std::pair<Context, CancelFunc> with_cancel(const Context& parent);
std::pair<Context, CancelFunc> with_deadline(const Context& parent, Context::Clock::time_point at);
std::pair<Context, CancelFunc> with_timeout(const Context& parent, Duration timeout);

// The error to return from a call that stopped because ctx ended: the cause's text, and `is` both
// the cause and err() (ErrCanceled or ErrDeadlineExceeded).
Error context_error(const Context& ctx);

}  // namespace tessarune
