// The call guard keeps a tool call whose argument text is not one complete JSON object from running:
// the reply was cut off at the model's token limit, or a streamed reply repeated a piece of itself at
// the end.
//
// The model half (callGuardModel, outermost around every agent's model) rewrites the arguments of
// each reply, whole or streamed: every call of a reply that ended at the token limit gets the
// truncated marker; any other broken call is repaired when its breakage is a duplicated tail, and
// gets the malformed marker otherwise. The tool half (callGuardMiddleware, in every agent's chain)
// refuses a marked or still broken call with a text telling the model what happened; intact calls
// run byte for byte, repaired ones with the repair.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "framework/middleware.h"
#include "framework/model.h"

namespace tessarune::build {

// The texts the tool half looks for anywhere in the arguments.
inline constexpr std::string_view kTruncatedMarker = R"("__truncated_by_token_limit":true)";
inline constexpr std::string_view kMalformedMarker = R"("__malformed_arguments":true)";
// The whole argument text of a call that was garbled beyond repair.
inline constexpr std::string_view kMalformedArgs = R"({"__malformed_arguments":true})";

// --- Argument texts --------------------------------------------------------------------------------

// Trimmed of white space, one JSON object and nothing else.
bool isJSONObject(std::string_view text);
// A complete object followed by a repeat of its own last bytes (or a whole second copy of itself),
// cut back to the object; nullopt for anything else.
std::optional<std::string> repairDuplicatedTail(std::string_view text);
// The arguments' members (when they decode as an object) beside "__truncated_by_token_limit": true,
// keys in byte order; cut-off arguments become {"__truncated_by_token_limit":true}.
std::string markTruncatedArgs(std::string_view args);

// What the tool half does with one call.
struct guardedArgs {
  bool run = false;
  std::string args;     // to run with, when run
  std::string refusal;  // the call's result otherwise
};
// tool names the tool in a refusal (empty when the framework gives no call context).
guardedArgs guardArgs(std::string_view tool, std::string args);

// --- Replies -----------------------------------------------------------------------------------------

// Every tool call's arguments become markTruncatedArgs of them.
void markCallsTruncated(framework::Message& reply);
// Broken, non-empty arguments are repaired or replaced by kMalformedArgs; the rest stay as they are.
void guardCalls(framework::Message& reply);
// The same two over a streamed reply's chunks, whose calls' arguments are spread over fragments
// grouped by call index (none counts as 0). A marked call's text lands in its last fragment, the
// others get empty arguments; a repair is laid back over the fragments in order.
void markChunksTruncated(std::span<const framework::MessagePtr> batch);
void guardChunks(std::span<const framework::MessagePtr> batch);

// The model half. A streamed reply passes text chunks on at once and holds tool-call chunks until
// the finish reason (or the end of the stream, or its error) arrives, then releases them guarded.
// The stream guard task closes the inner stream and cancels its call once its own reader has left.
class callGuardModel final : public framework::ChatModel {
 public:
  explicit callGuardModel(std::shared_ptr<framework::ChatModel> inner) : inner_(std::move(inner)) {}

  Result<framework::MessagePtr> generate(const Context& ctx, std::span<const framework::MessagePtr> messages,
                                         const framework::CallOptions& opts) override;
  Result<StreamReader<framework::MessagePtr>> stream(const Context& ctx,
                                                     std::span<const framework::MessagePtr> messages,
                                                     const framework::CallOptions& opts) override;
  Result<std::shared_ptr<framework::ChatModel>> with_tools(
      std::vector<framework::ToolInfo> tools) const override;
  std::string type() const override { return inner_->type(); }

 private:
  std::shared_ptr<framework::ChatModel> inner_;
};

// The tool half: wraps the invokable and the streamable call (a refusal there is a one-chunk stream);
// every other hook is the pass-through base's.
class callGuardMiddleware final : public framework::Middleware {
 public:
  Result<framework::InvokableEndpoint> wrap_invokable_tool_call(
      const Context& ctx, framework::InvokableEndpoint next, const framework::ToolCallContext* call) override;
  Result<framework::StreamableEndpoint> wrap_streamable_tool_call(
      const Context& ctx, framework::StreamableEndpoint next,
      const framework::ToolCallContext* call) override;
};

}  // namespace tessarune::build
