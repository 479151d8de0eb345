/*
 * Builds the embedding client for a configured provider and model, and wraps it so that each call
 * is reported to the callback handlers. NewEmbedder checks the inputs, makes the logged HTTP
 * client and hands the client to the wrapper.
 */
#include "build/embedder.h"

#include "base/text.h"
#include "build/models.h"
#include "framework/callbacks.h"
#include "openai/embeddings.h"

namespace tessarune::build {
namespace {

// Run information already in the context wins. Without it the run is named from the type, giving
// "OpenAICompatEmbedding".
framework::RunInfo runInfo(const Context& ctx, const Embedder& e) {
  if (const framework::RunInfo* info = framework::run_info_of(ctx)) return *info;
  return {.name = e.type() + "Embedding", .type = e.type(), .component = "Embedding"};
}

}  // namespace

Result<std::vector<std::vector<double>>> Embedder::embed_strings(const Context& ctx,
                                                                 std::span<const std::string> texts,
                                                                 const framework::EmbedOptions& opts) {
  framework::CallbackRun report(ctx, runInfo(ctx, *this), {});
  // The inner call gets the report's context instead of the caller's, so nested work belongs to
  // this run. Either fail or end then closes the report, and the result is returned unchanged.
  auto vectors = inner_->embed_strings(report.context(), texts, opts);
  if (!vectors) {
    report.fail(vectors.error());
  } else {
    report.end({});
  }
  return vectors;
}

Result<std::shared_ptr<Embedder>> NewEmbedder(const Context&, const decl::Provider* provider,
                                              const decl::Model* model, std::optional<logging::Logger> log,
                                              bool dump_bodies) {
  if (!provider) return failf("llm: provider is nil");
  if (!model) return failf("llm: model is nil");
  // Refused before a client is made, so a wrong kind shows up at build time and not at the first
  // request.
  if (model->Kind != "embedding") {
    return failf("llm: model {} is kind {}, not embedding; a chat endpoint has no /embeddings route",
                 text::quote(model->ID), text::quote(model->Kind));
  }
  httpclient::HttpClient http = loggedHTTPClient(requestTimeout(*provider, model, kDefaultEmbeddingTimeout),
                                                 *provider, std::move(log), dump_bodies);
  auto client = std::make_shared<openai::EmbeddingClient>(openai::ClientConfig{.api_key = provider->APIKey,
                                                                               .base_url = provider->BaseURL,
                                                                               .model = model->ID,
                                                                               .http = std::move(http)});
  return std::make_shared<Embedder>(std::move(client), static_cast<int>(model->Dimensions));
}

}  // namespace tessarune::build
