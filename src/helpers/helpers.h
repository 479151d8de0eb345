// Keeping a failing tool from failing the turn, and the model-retry settings of every agent.
//
// The tool-error middleware turns a tool call's error into the result text "[tool error] <error>"
// that the model reads, and files the failure under the call's id in the turn's ToolFailures (from
// the context), where the run runtime takes it out again for the tool message. Interrupts pass
// through untouched, so an approval can still stop the turn.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "framework/agent.h"
#include "framework/middleware.h"

namespace tessarune::helpers {

struct ToolFailure {
  std::string ToolID;
  std::string ToolName;
  std::string Error;  // the error's text
};

// The failures of one turn, shared by its tool calls and its event deriver.
class ToolFailures {
 public:
  // Files the failure under its ToolID, replacing an earlier one; an empty ToolID files nothing.
  void Record(ToolFailure failure);
  // Removes and returns the failure filed under the id.
  std::pair<ToolFailure, bool> Take(const std::string& tool_id);

 private:
  std::mutex mu_;
  std::map<std::string, ToolFailure> by_call_;
};

std::shared_ptr<ToolFailures> NewToolFailures();
Context WithToolFailures(const Context& ctx, std::shared_ptr<ToolFailures> failures);
// The record the context carries, or null.
std::shared_ptr<ToolFailures> ToolFailuresFrom(const Context& ctx);

// The tool-error middleware: wraps the invokable and the streamable tool call; every other hook is
// the pass-through base's.
std::shared_ptr<framework::Middleware> NewSafeToolMiddleware();

// A stream of the source's chunks (room for 64) whose error, instead of failing it, is recorded
// and becomes a last chunk "\n[tool error] <error>". The source is read to its end on a thread of
// its own, even after the reader left.
StreamReader<std::string> SafeWrapReader(const Context& ctx, const framework::ToolCallContext* call,
                                         StreamReader<std::string> source);
// A stream that yields text once and ends.
StreamReader<std::string> SingleChunkReader(const std::string& text);

// Sets the agent's model retries: at most max_retries (below 1: 5), of the errors that
// retryable_model_error accepts, each after the wait the endpoint's Retry-After asked for when it
// sent one.
void ApplyModelRetry(framework::ChatModelAgentConfig& cfg, int max_retries);
// A rate limit: an error whose text holds "Too Many Requests" or "qpm limit", whatever its class;
// else, for an llm::APIError, its class, else its HTTP status, decides; only an error with neither
// is judged by a "429" in its text.
bool retryable_model_error(const Context& ctx, const Error& err);
// True when err announces that a failed model call will be retried.
bool IsModelRetryInProgress(const Error& err);

}  // namespace tessarune::helpers
