// The model half of the call guard: whole replies, and the guard of streamed ones.
#include <deque>
#include <map>

#include "build/call_guard.h"

namespace tessarune::build {
namespace {

using framework::Message;
using framework::MessagePtr;

std::string_view finishReason(const Message& m) {
  return m.response_meta ? std::string_view(m.response_meta->finish_reason) : std::string_view();
}

// One piece of one tool call's argument text in a batch of chunks.
struct callFragment {
  size_t chunk;  // position in the batch
  size_t call;   // position among that chunk's tool calls
  std::string text;
};

using fragmentsByIndex = std::map<int, std::vector<callFragment>>;

fragmentsByIndex collectFragments(std::span<const MessagePtr> batch) {
  fragmentsByIndex out;
  for (size_t c = 0; c < batch.size(); ++c) {
    if (!batch[c]) continue;
    const auto& calls = batch[c]->tool_calls;
    for (size_t j = 0; j < calls.size(); ++j) {
      out[calls[j].index.value_or(0)].push_back({c, j, calls[j].function.arguments});
    }
  }
  return out;
}

std::string joined(const std::vector<callFragment>& fragments) {
  std::string out;
  for (const auto& f : fragments) out += f.text;
  return out;
}

std::string& argumentsOf(std::span<const MessagePtr> batch, const callFragment& f) {
  return batch[f.chunk]->tool_calls[f.call].function.arguments;
}

// The whole text in the last fragment, the others emptied.
void putInLast(std::span<const MessagePtr> batch, const std::vector<callFragment>& fragments,
               std::string text) {
  for (const auto& f : fragments) argumentsOf(batch, f).clear();
  argumentsOf(batch, fragments.back()) = std::move(text);
}

// Each fragment takes as many bytes of text as it had, until text runs out.
void layBack(std::span<const MessagePtr> batch, const std::vector<callFragment>& fragments,
             std::string_view text) {
  size_t pos = 0;
  for (const auto& f : fragments) {
    const size_t n = std::min(f.text.size(), text.size() - pos);
    argumentsOf(batch, f) = std::string(text.substr(pos, n));
    pos += n;
  }
}

// One streamed reply, made as its reader asks: text chunks pass at once, tool-call chunks wait in
// held_ for the finish reason.
class streamGuard {
 public:
  streamGuard(StreamReader<MessagePtr> in, CancelFunc cancel)
      : in_(std::move(in)), cancel_(std::move(cancel)) {}
  // Every way out ends the inner call too: once the reader has left, nothing else would.
  ~streamGuard() { cancel_(); }

  Result<std::optional<MessagePtr>> next(const Context* ctx) {
    try {
      return step(ctx);
    } catch (const std::exception& e) {
      return fail(errorf("build: call guard stream: {}", e.what()));
    }
  }

 private:
  Result<std::optional<MessagePtr>> step(const Context* ctx) {
    while (ready_.empty()) {
      if (ended_) {
        if (failure_) return fail(*std::exchange(failure_, std::nullopt));
        return std::nullopt;
      }
      auto item = in_.recv(ctx);
      if (!item) {
        if (ctx != nullptr && ctx->done()) return item;  // the reader's wait ended, not the reply
        failure_ = std::move(item).error();
        end();
        continue;
      }
      if (!*item) {
        end();
        continue;
      }
      MessagePtr chunk = std::move(**item);
      if (!chunk) continue;
      const std::string_view finish = finishReason(*chunk);
      if (finish.empty() && !chunk->tool_calls.empty()) {
        held_.push_back(std::move(chunk));
        continue;
      }
      if (!finish.empty()) release(finish == "length", chunk);
      if (chunk->tool_calls.empty()) ready_.push_back(std::move(chunk));
    }
    MessagePtr out = std::move(ready_.front());
    ready_.pop_front();
    return out;
  }

  void end() {
    release(false, nullptr);
    ended_ = true;
    cancel_();
    in_.close();
  }

  // Moves the held chunks, with chunk when it has tool calls, guarded, to what is ready.
  void release(bool truncated, const MessagePtr& chunk) {
    if (chunk && !chunk->tool_calls.empty()) held_.push_back(chunk);
    if (truncated) {
      markChunksTruncated(held_);
    } else {
      guardChunks(held_);
    }
    for (auto& c : held_) ready_.push_back(std::move(c));
    held_.clear();
  }

  StreamReader<MessagePtr> in_;
  CancelFunc cancel_;
  std::vector<MessagePtr> held_;
  std::deque<MessagePtr> ready_;
  bool ended_ = false;
  std::optional<Error> failure_;
};

}  // namespace

void markCallsTruncated(Message& reply) {
  for (auto& call : reply.tool_calls) call.function.arguments = markTruncatedArgs(call.function.arguments);
}

void guardCalls(Message& reply) {
  for (auto& call : reply.tool_calls) {
    std::string& args = call.function.arguments;
    if (args.empty() || isJSONObject(args)) continue;
    args = repairDuplicatedTail(args).value_or(std::string(kMalformedArgs));
  }
}

void markChunksTruncated(std::span<const MessagePtr> batch) {
  for (const auto& [index, fragments] : collectFragments(batch)) {
    putInLast(batch, fragments, markTruncatedArgs(joined(fragments)));
  }
}

void guardChunks(std::span<const MessagePtr> batch) {
  for (const auto& [index, fragments] : collectFragments(batch)) {
    const std::string text = joined(fragments);
    if (text.empty() || isJSONObject(text)) continue;
    if (auto repaired = repairDuplicatedTail(text)) {
      layBack(batch, fragments, *repaired);
    } else {
      putInLast(batch, fragments, std::string(kMalformedArgs));
    }
  }
}

Result<MessagePtr> callGuardModel::generate(const Context& ctx, std::span<const MessagePtr> messages,
                                            const framework::CallOptions& opts) {
  auto reply = inner_->generate(ctx, messages, opts);
  if (!reply || !*reply) return reply;
  if (finishReason(**reply) == "length") {
    markCallsTruncated(**reply);
  } else {
    guardCalls(**reply);
  }
  return reply;
}

Result<StreamReader<MessagePtr>> callGuardModel::stream(const Context& ctx,
                                                        std::span<const MessagePtr> messages,
                                                        const framework::CallOptions& opts) {
  // The inner call runs on a context of its own, so the guard can end its request.
  auto [call_ctx, cancel] = with_cancel(ctx);
  auto in = inner_->stream(call_ctx, messages, opts);
  if (!in) {
    cancel();
    return fail(std::move(in).error());
  }
  return StreamReader<MessagePtr>::pulling([guard = std::make_unique<streamGuard>(std::move(*in), cancel)](
                                               const Context* ctx) { return guard->next(ctx); });
}

Result<std::shared_ptr<framework::ChatModel>> callGuardModel::with_tools(
    std::vector<framework::ToolInfo> tools) const {
  auto bound = TRY(inner_->with_tools(std::move(tools)));
  return std::shared_ptr<framework::ChatModel>(std::make_shared<callGuardModel>(std::move(bound)));
}

}  // namespace tessarune::build
