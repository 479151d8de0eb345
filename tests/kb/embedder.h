// An in-process embedder for the knowledge-base tests: records every request and the run
// information it was called under, and can be told to fail or to answer short.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/callbacks.h"
#include "framework/model.h"

namespace tessarune::kb::testing {

class RecordingEmbedder final : public framework::Embedder {
 public:
  explicit RecordingEmbedder(size_t dim = 4) : dim_(dim) {}

  // fixtures.h's vector_for(text), widened.
  Result<std::vector<std::vector<double>>> embed_strings(const Context& ctx,
                                                         std::span<const std::string> texts,
                                                         const framework::EmbedOptions& opts = {}) override;
  std::string type() const override { return "Recording"; }

  // The texts of each request, in the order they came.
  std::vector<std::vector<std::string>> requests() const;
  std::optional<framework::RunInfo> last_run_info() const;
  // From now on every request fails with err.
  void fail_with(Error err);
  // From now on every answer holds one vector fewer than asked for.
  void answer_short();
  // From now on every text gets this vector.
  void answer_with(std::vector<double> v);

 private:
  size_t dim_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> requests_;
  std::optional<framework::RunInfo> run_info_;
  std::optional<Error> fail_;
  bool short_ = false;
  std::optional<std::vector<double>> fixed_;
};

}  // namespace tessarune::kb::testing
