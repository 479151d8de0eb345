// hook: the agent framework's callback handler that writes one line through the process logger
// when a component (a chat model, a tool, an embedder, a retriever, an agent) finishes, fails or
// has its output stream ready, with how long it took:
//   [run=r1] component finished component=ChatModel type=openai dur=1.234s
// Chat models, embedders, retrievers and indexers are logged at Info, every other component at
// Debug. Start-up registers one handler among the framework's global handlers.
//
// The start times travel in the context: the first start of a context chain puts a stack of at
// most 64 entries into the context it returns, and every component started below shares it.
// Ends pop the newest entry, so branches that end out of order may report each other's name and
// start; starts beyond 64 are not recorded, and their ends pop the outer components' entries.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/log.h"
#include "framework/callbacks.h"

namespace tessarune::hook {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The most entries one context chain records.
inline constexpr size_t kMaxSpan = 64;

class Handler final : public framework::CallbackHandler {
 public:
  // A default logger drops the lines; without a clock the handler reads the steady clock.
  explicit Handler(logging::Logger log = {}, Clock now = {});

  // Start, end, error and a ready output stream; never a stream input.
  bool needed(const Context& ctx, const framework::RunInfo* info, framework::Timing timing) const override;
  Context on_start(const Context& ctx, const framework::RunInfo* info,
                   const framework::CallbackInput& input) override;
  Context on_end(const Context& ctx, const framework::RunInfo* info,
                 const framework::CallbackOutput& output) override;
  Context on_error(const Context& ctx, const framework::RunInfo* info, const Error& err) override;
  // Closes the copy of the stream unread and logs "stream ready" at once.
  Context on_end_with_stream_output(const Context& ctx, const framework::RunInfo* info,
                                    framework::StreamCopy output) override;
  Context on_start_with_stream_input(const Context& ctx, const framework::RunInfo* info,
                                     framework::StreamCopy input) override;

 private:
  void finish(const Context& ctx, const framework::RunInfo* info, std::string_view status,
              const Error* err) const;

  logging::Logger log_;
  Clock now_;
};

std::shared_ptr<Handler> New(logging::Logger log = {});

}  // namespace tessarune::hook
