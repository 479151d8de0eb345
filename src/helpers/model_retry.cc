#include <string_view>

#include "base/text.h"
#include "helpers/helpers.h"
#include "llm/common/common.h"

namespace tessarune::helpers {

void ApplyModelRetry(framework::ChatModelAgentConfig& cfg, int max_retries) {
  cfg.model_retry.max_retries = max_retries < 1 ? 5 : max_retries;
  cfg.model_retry.retryable = retryable_model_error;
  cfg.model_retry.wait_of = [](const Error& err) -> std::optional<Duration> {
    const auto* api = as<llm::APIError>(err);
    return api ? api->RetryAfter : std::nullopt;
  };
}

bool retryable_model_error(const Context&, const Error& err) {
  const std::string& text = err.message();
  // These words name a rate limit whatever class the endpoint's answer got (a stream's error has
  // status 200; a quota answer may still say it).
  if (text::contains(text, "Too Many Requests") || text::contains(text, "qpm limit")) return true;
  // A bare "429" is read only where no class or status says otherwise: a 400 whose message quotes
  // "4290" is no rate limit.
  if (const auto* api = as<llm::APIError>(err)) {
    if (api->Kind != llm::Kind::unknown) return api->Kind == llm::Kind::rate_limit;
    if (api->Status > 0) return api->Status == 429;
  }
  return text::contains(text, "429");
}

bool IsModelRetryInProgress(const Error& err) {
  return is(err, framework::ErrWillRetry);
}

}  // namespace tessarune::helpers
