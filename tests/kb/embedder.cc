/*
 * Implements a test embedder that logs each request and answers with computed vectors, or with the
 * failure, short answer or fixed vector set beforehand. One mutex guards the log and these
 * settings, so a test can change them or take copies while other threads embed.
 */
#include "embedder.h"

#include "fixtures.h"

namespace tessarune::kb::testing {

Result<std::vector<std::vector<double>>> RecordingEmbedder::embed_strings(const Context& ctx,
                                                                          std::span<const std::string> texts,
                                                                          const framework::EmbedOptions&) {
  std::lock_guard lock(mu_);
  requests_.emplace_back(texts.begin(), texts.end());
  if (const framework::RunInfo* info = framework::run_info_of(ctx)) run_info_ = *info;
  // Comes after the recording, so a failing request still shows up in requests().
  if (fail_) return fail(*fail_);
  std::vector<std::vector<double>> out;
  for (const std::string& t : texts) {
    if (fixed_) {
      out.push_back(*fixed_);
      continue;
    }
    const Vector v = vector_for(t, dim_);
    out.emplace_back(v.values().begin(), v.values().end());
  }
  // The emptiness check matters because pop_back on an empty vector is undefined.
  if (short_ && !out.empty()) out.pop_back();
  return out;
}

std::vector<std::vector<std::string>> RecordingEmbedder::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::optional<framework::RunInfo> RecordingEmbedder::last_run_info() const {
  std::lock_guard lock(mu_);
  return run_info_;
}

void RecordingEmbedder::fail_with(Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

void RecordingEmbedder::answer_short() {
  std::lock_guard lock(mu_);
  short_ = true;
}

void RecordingEmbedder::answer_with(std::vector<double> v) {
  std::lock_guard lock(mu_);
  fixed_ = std::move(v);
}

}  // namespace tessarune::kb::testing
