#include <string_view>

#include "base/text.h"
#include "helpers/helpers.h"
#include "llm/common/common.h"

namespace tessarune::helpers {

void ApplyModelRetry(framework::ChatModelAgentConfig& cfg, int max_retries) {
  cfg.model_retry.max_retries = max_retries < 1 ? 5 : max_retries;
  cfg.model_retry.retryable = retryable_model_error;
}

bool retryable_model_error(const Context&, const Error& err) {
  // A known class or status decides: a 400 whose message quotes "429" is no rate limit.
  if (const auto* api = as<llm::APIError>(err)) {
    if (api->Kind != llm::Kind::unknown) return api->Kind == llm::Kind::rate_limit;
    if (api->Status > 0) return api->Status == 429;
  }
  const std::string& text = err.message();
  return text::contains(text, "429") || text::contains(text, "Too Many Requests") ||
         text::contains(text, "qpm limit");
}

bool IsModelRetryInProgress(const Error& err) {
  return is(err, framework::ErrWillRetry);
}

}  // namespace tessarune::helpers
