// What the framework calls models through: per-call options, the chat model and the embedder.
// Models are built once and shared: every method may be called concurrently.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "framework/message.h"

namespace tessarune::framework {

// Rewrites a serialized request body just before it is sent.
using BodyRewrite = std::function<Result<std::string>(const Context&, std::string body)>;

struct CallOptions {
  std::optional<std::string> model;
  std::optional<float> temperature, top_p;
  std::optional<int> max_tokens;
  std::optional<std::vector<std::string>> stop;
  std::map<std::string, std::string> extra_headers;  // empty: none
  std::optional<nlohmann::json> extra_fields;        // an object; replaces the client's default ones
  BodyRewrite rewrite_body;                          // empty: none

  // These options with later's on top: each field that later sets replaces this one's.
  CallOptions then(const CallOptions& later) const;
};

// What a model is told of a tool it may call.
struct ToolInfo {
  std::string name, desc;
  nlohmann::json params;  // JSON Schema of the arguments
};

class ChatModel {
 public:
  virtual ~ChatModel() = default;
  virtual Result<MessagePtr> generate(const Context& ctx, std::span<const MessagePtr> messages,
                                      const CallOptions& opts) = 0;
  // Returns once the answer starts: content and reasoning deltas, tool-call fragments by index, the
  // finish reason and usage late; any error, cancellation included, is the final item.
  virtual Result<StreamReader<MessagePtr>> stream(const Context& ctx, std::span<const MessagePtr> messages,
                                                  const CallOptions& opts) = 0;
  // A new model bound to these tools; the receiver is not changed.
  virtual Result<std::shared_ptr<ChatModel>> with_tools(std::vector<ToolInfo> tools) const = 0;
  virtual std::string type() const { return {}; }  // "" = none
  virtual bool callbacks_enabled() const { return false; }
};

struct EmbedOptions {
  std::optional<std::string> model;
};

class Embedder {
 public:
  virtual ~Embedder() = default;
  // One vector per text, in the order of the texts.
  virtual Result<std::vector<std::vector<double>>> embed_strings(const Context& ctx,
                                                                 std::span<const std::string> texts,
                                                                 const EmbedOptions& opts = {}) = 0;
  // The length of the vectors when known, else 0.
  virtual int dimensions() const { return 0; }
  virtual std::string type() const { return {}; }
  virtual bool callbacks_enabled() const { return false; }
};

}  // namespace tessarune::framework
