// The chat models agents call. A model is named by a reference "<provider>/<model>": the provider is
// the file llm/<provider>.yaml of the configuration tree, the model one entry of its `models`.
//
// Nothing here is cached and nothing is logged: every call makes a new HTTP client, client and
// wrapper chain, and every failure comes back as an error value.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agentkit/spec/config.h"
#include "agentkit/spec/decl/decl.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "framework/model.h"
#include "httpclient/http.h"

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

}  // namespace tessarune::build
