// Error values and Result<T>.
//
// An Error is an immutable, cheaply copied value: a message, an optional wrapped cause, and an
// optional typed payload. Identity is the identity of the node that created it: a sentinel is an
// Error made once (a named constant) and `is(err, sentinel)` walks the cause chain comparing nodes.
// Wrapping never loses the cause: wrap("persist: rename a -> b", cause) reads
// "persist: rename a -> b: <cause>" and still `is` the cause's sentinel.
//
// Exceptions never cross a package boundary: operations that can fail return Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tessarune {

class Error {
 public:
  // A fresh error with its own identity. Sentinels are made this way once, as named constants.
  explicit Error(std::string message);

  // An error whose text is `message` exactly and whose cause is `cause` (for texts where the
  // cause sits in the middle, as in "... (%w) ...").
  static Error with_cause(std::string message, const Error& cause);

  // An error with text `message` that `is` each of causes (and `as` finds their payloads).
  static Error join(std::string message, const std::vector<Error>& causes);

  // An error carrying a typed payload that `as<T>` finds anywhere in a chain.
  template <class T>
  static Error typed(T payload, std::string message, std::optional<Error> cause = std::nullopt) {
    return Error(make_node(std::move(message), cause ? cause->node_ : nullptr,
                           std::make_shared<const T>(std::move(payload)), typeid(T)));
  }

  // An error for a system call's errno: the text is strerror(code); `errno_of` reads the code back.
  static Error from_errno(int code);

  const std::string& message() const;
  // The wrapped cause, if any.
  std::optional<Error> cause() const;

  // True when both are the very same error value (identity, not text).
  bool same(const Error& other) const { return node_ == other.node_; }

  struct Node;

 private:
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static std::shared_ptr<const Node> make_node(std::string message, std::shared_ptr<const Node> cause,
                                               std::shared_ptr<const void> payload, std::type_index type);
  const void* find_payload(std::type_index type) const;

  std::shared_ptr<const Node> node_;

  friend bool is(const Error& err, const Error& target);
  template <class T>
  friend const T* as(const Error& err);
};

// "prefix: cause text", wrapping cause.
Error wrap(std::string_view prefix, const Error& cause);

// fmt-formatted prefix, then ": " and the cause's text, wrapping cause.
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// A fresh (identity-less in practice) error from a formatted text.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// True when err or any error it wraps is target (by identity).
bool is(const Error& err, const Error& target);
bool is(const std::optional<Error>& err, const Error& target);

// The first typed payload of type T in err's chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  return static_cast<const T*>(err.find_payload(typeid(T)));
}

// The errno of the first system error in the chain, if any.
std::optional<int> errno_of(const Error& err);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return fail(errorf(f, std::forward<Args>(args)...));
}

inline Result<void> ok() {
  return {};
}

// The calling thread's stack, one frame a line, for a fault caught in a task: an exception keeps
// no trace of where it was thrown.
std::string stack_trace();

}  // namespace tessarune

// TRY(expr): evaluates a Result; returns its error from the enclosing function, else yields its value.
#define TRY(...)                                                                      \
  ({                                                                                  \
    auto&& tr_try_result_ = (__VA_ARGS__);                                            \
    if (!tr_try_result_) return ::tessarune::fail(std::move(tr_try_result_).error()); \
    std::move(tr_try_result_).value();                                                \
  })

template <>
struct fmt::formatter<tessarune::Error> : fmt::formatter<std::string_view> {
  auto format(const tessarune::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
