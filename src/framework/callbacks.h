// The callback registry: handlers registered once at start-up see every component run of the
// process (chat-model calls, tool calls, agent runs, and components that report themselves).
//
// A handler's on_start returns the context the component runs with, and that context is the one
// its end, error or stream-ready callback gets, so a handler can keep per-run state in it. The
// registry is read through a snapshot: registering while components run is safe.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "framework/message.h"

namespace tessarune::framework {

enum class Timing { start, end, error, start_with_stream_input, end_with_stream_output };

struct RunInfo {
  std::string name;
  std::string type;       // the implementation's type name, such as a model's provider
  std::string component;  // "ChatModel", "Tool", "Embedding", "Retriever", "Indexer", "Agent"
};

// What a component was given and gave back: views valid during the callback only.
struct CallbackInput {
  std::span<const MessagePtr> messages;  // a chat model's input
  std::string_view text;                 // a tool's arguments, an embedder's or retriever's query
};
struct CallbackOutput {
  std::shared_ptr<const Message> message;  // a chat model's reply
  std::string_view text;                   // a tool's result
};

// A handler's own copy of a component's output stream (one of the two is set). It never slows the
// component's real reader; closing it unread is fine.
struct StreamCopy {
  StreamReader<MessagePtr> messages;
  StreamReader<std::string> texts;
};

class CallbackHandler {
 public:
  virtual ~CallbackHandler() = default;
  virtual bool needed(const Context& ctx, const RunInfo* info, Timing timing) const = 0;
  virtual Context on_start(const Context& ctx, const RunInfo* info, const CallbackInput& input) = 0;
  virtual Context on_end(const Context& ctx, const RunInfo* info, const CallbackOutput& output) = 0;
  virtual Context on_error(const Context& ctx, const RunInfo* info, const Error& err) = 0;
  virtual Context on_end_with_stream_output(const Context& ctx, const RunInfo* info, StreamCopy output) = 0;
  // No framework component takes a stream as input; kept for handlers that implement the full set.
  virtual Context on_start_with_stream_input(const Context& ctx, const RunInfo*, StreamCopy) { return ctx; }
};

void append_global_callback_handlers(std::vector<std::shared_ptr<CallbackHandler>> handlers);

// For components that report themselves: the caller's run info, for them to report under.
Context with_run_info(const Context& ctx, RunInfo info);
const RunInfo* run_info_of(const Context& ctx);

// Copies of one output stream, one per handler that asked for it; the copies end with this object.
template <class T>
class StreamCopies {
 public:
  void send(const T& item);
  void send_error(const Error& err) {
    for (auto& w : writers_) w.send_error(err);
  }

 private:
  friend class CallbackRun;
  std::vector<StreamWriter<T>> writers_;
};
template <>
void StreamCopies<MessagePtr>::send(const MessagePtr& item);  // each handler gets a record of its own
template <>
void StreamCopies<std::string>::send(const std::string& item);

// One component run reported to the global handlers: on_start when made, then exactly one of
// end, fail or a stream_ready call. Cheap when no handler is registered.
class CallbackRun {
 public:
  CallbackRun(const Context& ctx, RunInfo info, const CallbackInput& input);
  // The context the component runs with.
  const Context& context() const { return ctx_; }
  void end(const CallbackOutput& output);
  void fail(const Error& err);
  // The component's output stream is ready: feed every chunk to the copies the handlers get.
  StreamCopies<MessagePtr> message_stream_ready();
  StreamCopies<std::string> text_stream_ready();

 private:
  template <class T>
  StreamCopies<T> stream_ready();
  std::shared_ptr<const std::vector<std::shared_ptr<CallbackHandler>>> handlers_;
  RunInfo info_;
  Context ctx_;
};

}  // namespace tessarune::framework
