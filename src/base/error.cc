/*
 * Builds errors as shared, immutable nodes and searches the graph they form. Wrapping makes a new
 * node that points at the nodes it wraps, so chains are shared, not copied. Identity tests and
 * payload lookups use the same depth-first search, find_node, and differ in the predicate they
 * pass. A system error code travels as a typed payload, so errno_of can recover it through layers
 * of wrapping.
 */
#include "base/error.h"

#include <execinfo.h>

#include <cstdlib>
#include <cstring>

namespace tessarune {

struct Error::Node {
  std::string message;
  std::shared_ptr<const Node> cause;
  std::shared_ptr<const void> payload;
  // Stays typeid(void) when there is no payload; otherwise it is the exact type a lookup must
  // name, which makes the cast in as() valid.
  std::type_index type = typeid(void);
  std::vector<std::shared_ptr<const Node>> also;  // further causes of a joined error
};

namespace {
struct SysError {
  int code;
};
}  // namespace

Error::Error(std::string message) : node_(make_node(std::move(message), nullptr, nullptr, typeid(void))) {}

std::shared_ptr<const Error::Node> Error::make_node(std::string message, std::shared_ptr<const Node> cause,
                                                    std::shared_ptr<const void> payload,
                                                    std::type_index type) {
  return std::make_shared<const Node>(Node{std::move(message), std::move(cause), std::move(payload), type});
}

Error Error::with_cause(std::string message, const Error& cause) {
  return Error(make_node(std::move(message), cause.node_, nullptr, typeid(void)));
}

Error Error::join(std::string message, const std::vector<Error>& causes) {
  // Non-const while the causes are filled in, and const once an Error holds it. With no causes,
  // both links stay empty.
  auto node = std::make_shared<Node>(Node{std::move(message), nullptr, nullptr, typeid(void), {}});
  for (const Error& c : causes) {
    if (!node->cause) {
      node->cause = c.node_;
    } else {
      node->also.push_back(c.node_);
    }
  }
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::from_errno(int code) {
  char buf[256];
  // The GNU form returns the address of the text, which need not be buf, so the returned pointer
  // is the one to read.
  std::string text = strerror_r(code, buf, sizeof buf);
  // System error texts read in lower case, as in "open x: no such file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    // "No such file" becomes "no such file"; a text opening with two capitals keeps them, as an
    // acronym would need.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return typed(SysError{code}, std::move(text));
}

const std::string& Error::message() const {
  return node_->message;
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

namespace {

// Depth-first over a node and everything it wraps; stops at the first node pred accepts.
template <class Pred>
const Error::Node* find_node(const Error::Node* n, const Pred& pred) {
  // The loop follows cause and only the side branches in also recurse, so a long chain of plain
  // wraps does not deepen the call stack.
  for (; n != nullptr; n = n->cause.get()) {
    if (pred(n)) return n;
    for (const auto& other : n->also) {
      if (const Error::Node* hit = find_node(other.get(), pred)) return hit;
    }
  }
  return nullptr;
}

}  // namespace

const void* Error::find_payload(std::type_index type) const {
  const Node* hit = find_node(node_.get(), [&](const Node* n) { return n->payload && n->type == type; });
  // The pointer is borrowed from the node and lasts only as long as some Error keeps that node
  // alive.
  return hit ? hit->payload.get() : nullptr;
}

Error wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  return Error::with_cause(std::move(text), cause);
}

bool is(const Error& err, const Error& target) {
  const Error::Node* want = target.node_.get();
  return find_node(err.node_.get(), [&](const Error::Node* n) { return n == want; }) != nullptr;
}

bool is(const std::optional<Error>& err, const Error& target) {
  return err && is(*err, target);
}

std::optional<int> errno_of(const Error& err) {
  if (const SysError* s = as<SysError>(err)) return s->code;
  return std::nullopt;
}

std::string stack_trace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names != nullptr && i < n; ++i) out.append(names[i]).append("\n");
  // The array and its strings are one allocated block, so one free releases both. If names is
  // null, the trace is empty and free does nothing.
  std::free(names);
  return out;
}

}  // namespace tessarune
