// The chat models agents call. A model is named by a reference "<provider>/<model>": the provider is
// the file llm/<provider>.yaml of the configuration tree, the model one entry of its `models`.
//
// The stack BuildModel makes, outermost first: the call guard (call_guard.h); the stamp of model
// reference and reasoning level on each reply; the fixed request options; the provider's client,
// whose HTTP client carries the request log.
//
// Nothing here is cached and nothing is logged: every call makes a new HTTP client, client and
// wrapper chain, and every failure comes back as an error value.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "framework/model.h"
#include "httpclient/http.h"
#include "llm/common/common.h"
#include "spec/config.h"
#include "spec/decl/decl.h"

namespace tessarune::build {

// The two declarations a reference names. Both point into the configuration it was resolved in and
// live as long as that generation does.
struct ResolvedModel {
  const decl::Provider* Provider = nullptr;
  const decl::Model* Model = nullptr;
};

// The declarations of ref in cfg. Fails with the reference parser's messages, "llm: provider %q is
// not declared under .tessarune/llm/ (declared: %s)" or "llm: provider %q does not declare model %q".
Result<ResolvedModel> Resolve(const spec::Config& cfg, std::string_view ref);

// The declared provider ids, ascending and joined with ", "; "none" when there is none.
std::string joinProviderIDs(const spec::Config& cfg);

// When a chat model's provider sets no time-out.
inline constexpr std::chrono::seconds kDefaultChatTimeout{300};

// The whole-request time-out of a model's calls: the model's when above zero, else the provider's
// when above zero, else fallback.
Duration requestTimeout(const decl::Provider& provider, const decl::Model* model, Duration fallback);

// An HTTP client with this whole-request time-out under the request log of provider; dump_bodies
// makes the log write request bodies too.
httpclient::HttpClient loggedHTTPClient(Duration timeout, const decl::Provider& provider,
                                        std::optional<logging::Logger> log, bool dump_bodies);

// The provider's chat client, for model when one is given (its id as the model name, its time-out
// over the provider's); the provider's `extra` becomes the client's default extra fields. Refuses a
// missing provider ("llm: provider is nil") and an embedding model; a client that cannot be built
// fails as "llm: build provider %q: <cause>".
Result<std::shared_ptr<framework::ChatModel>> FromConfig(const Context& ctx, const decl::Provider* provider,
                                                         const decl::Model* model,
                                                         std::optional<logging::Logger> log,
                                                         bool dump_bodies);

// What an agent asks of its model besides the reference.
struct CallIntent {
  std::string Reasoning;  // the reasoning level; empty: the model's default
  std::optional<float> Temperature;
  std::optional<int> MaxTokens;
};

// The options every call of a model carries. The extra fields merge three layers by top-level key,
// later ones winning: the provider's `extra`, the model's `extra`, the model's `reasoning` entry of
// the level (the given one, else the model's `reasoning_default`). A temperature or maximum of
// tokens given here removes the extra field of the same name, so the agent's setting wins.
llm::RequestOptions RequestOptionsFor(const decl::Provider& provider, const decl::Model* model,
                                      std::string_view level, std::optional<float> temperature,
                                      std::optional<int> max_tokens);

// The model stack of ref in cfg for an agent with this intent. Its calls always send the merged
// extra fields, an empty set included, so the provider's `extra` never comes back over the agent's
// own settings as the client's default. Fails with the errors of Resolve and FromConfig.
Result<std::shared_ptr<framework::ChatModel>> BuildModel(const Context& ctx, const spec::Config& cfg,
                                                         std::string_view ref, const CallIntent& intent,
                                                         std::optional<logging::Logger> log);

// Stamps each reply with the model reference (tessarune_model) and the reasoning level
// (tessarune_thinking), each only when not empty and not yet present; of a streamed reply only the
// first chunk. Holds nothing mutable.
class stampedModel final : public framework::ChatModel {
 public:
  stampedModel(std::shared_ptr<framework::ChatModel> inner, std::string ref, std::string tier)
      : inner_(std::move(inner)), ref_(std::move(ref)), tier_(std::move(tier)) {}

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
  std::string ref_;
  std::string tier_;
};

}  // namespace tessarune::build
