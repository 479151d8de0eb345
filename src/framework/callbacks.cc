/*
 * Keeps the process-wide handler list and reports one component run to it. Registering swaps in a
 * whole new list under a mutex, and a CallbackRun iterates the snapshot it took when made. The
 * context passes through on_start handler by handler; the final one serves every later callback.
 * Streamed output is fanned out through one pipe per interested handler.
 */
#include "framework/callbacks.h"

#include <mutex>

namespace tessarune::framework {

namespace {

using HandlerList = std::vector<std::shared_ptr<CallbackHandler>>;

std::mutex registry_mu;
// Call with registry_mu held: the returned reference is the shared slot itself.
std::shared_ptr<const HandlerList>& registry() {
  static std::shared_ptr<const HandlerList> list = std::make_shared<HandlerList>();
  return list;
}

std::shared_ptr<const HandlerList> snapshot() {
  std::lock_guard lock(registry_mu);
  return registry();
}

const ContextKey<RunInfo> kRunInfoKey{"framework.run_info"};

}  // namespace

void append_global_callback_handlers(std::vector<std::shared_ptr<CallbackHandler>> handlers) {
  std::lock_guard lock(registry_mu);
  // Copied, not edited in place, because running components iterate the old list without the lock.
  // They finish with the handlers they started with.
  auto next = std::make_shared<HandlerList>(*registry());
  for (auto& h : handlers) {
    // Nulls are dropped here, so the loops over a snapshot can dereference every handler
    // unchecked.
    if (h) next->push_back(std::move(h));
  }
  registry() = std::move(next);
}

Context with_run_info(const Context& ctx, RunInfo info) {
  return ctx.with_value(kRunInfoKey, std::move(info));
}

const RunInfo* run_info_of(const Context& ctx) {
  return ctx.value(kRunInfoKey);
}

template <>
void StreamCopies<MessagePtr>::send(const MessagePtr& item) {
  for (auto& w : writers_) w.send(item ? std::make_shared<Message>(*item) : nullptr);
}

template <>
void StreamCopies<std::string>::send(const std::string& item) {
  for (auto& w : writers_) w.send(item);
}

CallbackRun::CallbackRun(const Context& ctx, RunInfo info, const CallbackInput& input)
    : handlers_(snapshot()), info_(std::move(info)), ctx_(ctx) {
  for (const auto& h : *handlers_) {
    // With handlers A then B, B's needed and on_start already see the context A returned.
    if (h->needed(ctx_, &info_, Timing::start)) ctx_ = h->on_start(ctx_, &info_, input);
  }
}

void CallbackRun::end(const CallbackOutput& output) {
  for (const auto& h : *handlers_) {
    if (h->needed(ctx_, &info_, Timing::end)) h->on_end(ctx_, &info_, output);
  }
}

void CallbackRun::fail(const Error& err) {
  for (const auto& h : *handlers_) {
    if (h->needed(ctx_, &info_, Timing::error)) h->on_error(ctx_, &info_, err);
  }
}

template <class T>
StreamCopies<T> CallbackRun::stream_ready() {
  StreamCopies<T> copies;
  for (const auto& h : *handlers_) {
    if (!h->needed(ctx_, &info_, Timing::end_with_stream_output)) continue;
    auto [reader, writer] = make_stream<T>(0);  // unbounded: the copy never holds up the real reader
    StreamCopy copy;
    if constexpr (std::is_same_v<T, MessagePtr>) {
      copy.messages = std::move(reader);
    } else {
      copy.texts = std::move(reader);
    }
    copies.writers_.push_back(std::move(writer));
    // No chunk has been sent yet, as copies is returned only after the loop, so a handler must
    // read its copy outside this callback.
    h->on_end_with_stream_output(ctx_, &info_, std::move(copy));
  }
  return copies;
}

StreamCopies<MessagePtr> CallbackRun::message_stream_ready() {
  return stream_ready<MessagePtr>();
}

StreamCopies<std::string> CallbackRun::text_stream_ready() {
  return stream_ready<std::string>();
}

}  // namespace tessarune::framework
