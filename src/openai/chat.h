// The chat-completions client: POST {base_url}/chat/completions, plain or streamed.
//
// The request body holds the model, the messages, the bound tools and the call's options; then the
// extra fields (the call's, else the client's defaults) are applied to it as a JSON merge patch, and
// last the call's body rewrite runs on the serialized text.
#pragma once

#include <memory>
#include <vector>

#include "framework/model.h"
#include "openai/client.h"

namespace tessarune::openai {

struct ChatConfig {
  ClientConfig client;
  nlohmann::json extra_fields;  // an object, or null for none
};

class ChatClient final : public framework::ChatModel {
 public:
  // Fails on a base URL that is not http or https and on extra fields that are not an object.
  static Result<std::shared_ptr<ChatClient>> create(ChatConfig cfg);

  Result<framework::MessagePtr> generate(const Context& ctx, std::span<const framework::MessagePtr> messages,
                                         const framework::CallOptions& opts) override;
  Result<StreamReader<framework::MessagePtr>> stream(const Context& ctx,
                                                     std::span<const framework::MessagePtr> messages,
                                                     const framework::CallOptions& opts) override;
  Result<std::shared_ptr<framework::ChatModel>> with_tools(
      std::vector<framework::ToolInfo> tools) const override;
  std::string type() const override { return "OpenAI"; }

 private:
  ChatClient(ChatConfig cfg, std::vector<framework::ToolInfo> tools)
      : cfg_(std::move(cfg)), tools_(std::move(tools)) {}
  Result<std::string> request_body(const Context& ctx, std::span<const framework::MessagePtr> messages,
                                   const framework::CallOptions& opts, bool stream) const;

  ChatConfig cfg_;
  std::vector<framework::ToolInfo> tools_;
};

namespace detail {

// The wire forms, shared by the plain and the streamed call.
nlohmann::ordered_json wire_message(const framework::Message& m);
nlohmann::ordered_json wire_tool(const framework::ToolInfo& t);
// The assistant message of a completion, or of one stream chunk's delta.
framework::MessagePtr message_of_choice(const nlohmann::json& message, const nlohmann::json& choice,
                                        const nlohmann::json& usage);

}  // namespace detail
}  // namespace tessarune::openai
