// The embedder the knowledge base is handed: an embedding model of a configured provider, over the
// OpenAI-compatible embeddings client, with its requests passing the model request log.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "framework/model.h"
#include "spec/decl/decl.h"

namespace tessarune::build {

// When neither the model nor its provider sets a time-out.
inline constexpr std::chrono::seconds kDefaultEmbeddingTimeout{120};

class Embedder final : public framework::Embedder {
 public:
  Embedder(std::shared_ptr<framework::Embedder> inner, int dim) : inner_(std::move(inner)), dim_(dim) {}

  // The client's answer, one vector per text in the order of the texts; reported to the callback
  // handlers under the caller's run information.
  Result<std::vector<std::vector<double>>> embed_strings(const Context& ctx,
                                                         std::span<const std::string> texts,
                                                         const framework::EmbedOptions& opts = {}) override;
  std::string type() const override { return "OpenAICompat"; }
  bool callbacks_enabled() const override { return true; }
  // As the model declares it, never measured.
  int dimensions() const override { return dim_; }

 private:
  std::shared_ptr<framework::Embedder> inner_;
  int dim_;
};

// The embedder of a model of kind "embedding". dump_bodies makes the request log write request
// bodies too.
Result<std::shared_ptr<Embedder>> NewEmbedder(const Context& ctx, const decl::Provider* provider,
                                              const decl::Model* model, std::optional<logging::Logger> log,
                                              bool dump_bodies);

}  // namespace tessarune::build
