// The chat model over an OpenAI-compatible endpoint, and the one error type of every failed model
// call.
//
// Every failure leaves as an APIError when it is a timeout, an HTTP error answer or a transport
// failure: its text carries the status and the kind word whenever there is a status, and the hint on
// its last line. Cancellations and other errors keep their identity. Models hold no mutable state.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "framework/model.h"
#include "httpclient/http.h"

namespace tessarune::llm {

// --- Errors ---------------------------------------------------------------------------------------

enum class Kind { unknown, network, auth, quota, rate_limit, overload, bad_request, upstream };

// The kind's word; the empty kind prints "unknown".
std::string String(Kind k);

struct APIError {
  llm::Kind Kind = llm::Kind::unknown;
  int Status = 0;                      // 0 when no HTTP answer was received
  std::string Message;                 // the endpoint's error message, or a fixed message
  std::string Hint;                    // what the user can do
  std::string Detail;                  // the underlying error's text for network failures
  std::optional<Duration> RetryAfter;  // the wait the endpoint asked for before trying again

  std::string Error() const;
};

// The error value of an APIError: its text is Error(), and it wraps nothing.
tessarune::Error api_error(APIError e);

// Classifies a model call's failure (the client's HTTP error answer, a transport failure, a passed
// deadline); an APIError or a cancellation comes back unchanged, and so does anything else. provider
// (may be empty) is named in the hint of a refused key.
tessarune::Error wrap_error(const tessarune::Error& err, std::string_view provider,
                            const std::vector<std::string>& hint_keys);

// --- The chat model -------------------------------------------------------------------------------

extern const tessarune::Error ErrConfigNil;        // "llm/common: config is nil"
extern const tessarune::Error ErrBaseURLRequired;  // "llm/common: base_url is required"

struct Config {
  std::string ProviderID;  // also the model's type name
  std::string APIKey;
  std::string BaseURL;
  std::string Model;    // when a call names none
  Duration Timeout{0};  // only when HTTPClient is absent
  std::optional<httpclient::HttpClient> HTTPClient;
  std::vector<std::string> HintKeys;  // words of a rejection that point at endpoint-specific fields
  std::map<std::string, nlohmann::json> ExtraFields;
};

class ChatModel final : public framework::ChatModel {
 public:
  ChatModel(std::shared_ptr<framework::ChatModel> cli, std::string id, std::vector<std::string> hint_keys)
      : cli_(std::move(cli)), id_(std::move(id)), hint_keys_(std::move(hint_keys)) {}

  Result<framework::MessagePtr> generate(const Context& ctx, std::span<const framework::MessagePtr> messages,
                                         const framework::CallOptions& opts) override;
  Result<StreamReader<framework::MessagePtr>> stream(const Context& ctx,
                                                     std::span<const framework::MessagePtr> messages,
                                                     const framework::CallOptions& opts) override;
  Result<std::shared_ptr<framework::ChatModel>> with_tools(
      std::vector<framework::ToolInfo> tools) const override;
  // The provider id, or "openai" when it is empty.
  std::string type() const override { return id_.empty() ? "openai" : id_; }

 private:
  std::shared_ptr<framework::ChatModel> cli_;
  std::string id_;
  std::vector<std::string> hint_keys_;
};

Result<std::shared_ptr<ChatModel>> New(const Context& ctx, const Config* cfg);

// The messages as they go on the wire; a changed message is a copy, the caller's stay as they were.
std::vector<framework::MessagePtr> normalize_wire_shape(std::span<const framework::MessagePtr> messages);

// --- Request options ------------------------------------------------------------------------------

using PayloadModifier = framework::BodyRewrite;

struct RequestOptions {
  std::map<std::string, nlohmann::json> ExtraFields;
  std::map<std::string, std::string> ExtraHeaders;
  std::string Model;
  std::optional<float> Temperature;  // absent is not sent; zero is
  std::optional<int> MaxTokens;
  std::optional<float> TopP;
  std::vector<std::string> Stop;

  // The per-call options for what is set, in the order of the fields above.
  std::vector<framework::CallOptions> Options() const;
};

framework::CallOptions WithPayloadModifier(PayloadModifier m);
framework::CallOptions WithExtraFields(const std::map<std::string, nlohmann::json>& fields);
framework::CallOptions WithExtraHeader(std::map<std::string, std::string> headers);

// A model whose calls carry these options after the caller's own (so they win), and, when field is
// set and not "reasoning_content", a rewrite that moves the reasoning text of earlier assistant turns
// from key from (default "reasoning_content") to key field. No option at all: model itself.
std::shared_ptr<framework::ChatModel> AttachRequestOptions(std::shared_ptr<framework::ChatModel> model,
                                                           std::string_view field, std::string_view from,
                                                           const RequestOptions& opts);

// A model whose calls carry opts after the caller's own, so they win; no option: model itself.
std::shared_ptr<framework::ChatModel> AttachCallOptions(std::shared_ptr<framework::ChatModel> model,
                                                        std::vector<framework::CallOptions> opts);

// The rewrite itself: a body that does not read as {"messages": [...]} is sent unchanged.
PayloadModifier reasoning_payload_modifier(std::string source, std::string target);

}  // namespace tessarune::llm
