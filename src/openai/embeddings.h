// The embeddings client: POST {base_url}/embeddings, one vector per text.
#pragma once

#include "framework/model.h"
#include "openai/client.h"

namespace tessarune::openai {

class EmbeddingClient final : public framework::Embedder {
 public:
  explicit EmbeddingClient(ClientConfig cfg) : cfg_(std::move(cfg)) {}

  // The vectors in the order of the texts; an answer without exactly one vector per text fails.
  Result<std::vector<std::vector<double>>> embed_strings(const Context& ctx,
                                                         std::span<const std::string> texts,
                                                         const framework::EmbedOptions& opts = {}) override;
  std::string type() const override { return "OpenAI"; }

 private:
  ClientConfig cfg_;
};

}  // namespace tessarune::openai
