/*
 * Turns the failures of a model call into an APIError that says what kind of failure it was and
 * what the user can do about it. wrap_error() is the way in: it lets cancellations and errors
 * already classified through, gives timeouts and transport failures the network kind, and sends an
 * endpoint's own error to classify(). There the HTTP status decides the kind first and the body is
 * read only when the status does not settle it; the hint is then chosen from the kind and, for a
 * bad request, from the message. api_error() renders the result to text while keeping the typed
 * value inside the error.
 */
#include "base/json.h"
#include "base/text.h"
#include "llm/common/common.h"
#include "openai/client.h"
#include "spec/secrets.h"

namespace tessarune::llm {
namespace {

constexpr std::string_view kTimeoutHint =
    "raise the timeout in llm/<id>.yaml; reasoning models are an order of magnitude slower";
constexpr std::string_view kNetworkHint =
    "check that base_url is reachable and that network and TLS are healthy";

// The text must already be lower case and the keys are compared as they stand, so a key with a
// capital letter cannot match.
bool mentions_any(std::string_view lowered, const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    // An empty key is skipped because find("") succeeds on every string and would make any message
    // match.
    if (!k.empty() && lowered.find(k) != std::string_view::npos) return true;
  }
  return false;
}

// The tests run from the most specific to the least: two known validator messages, then the
// configured keys, then a general hint. With the key "thinking", a message such as "Unknown field
// Thinking" is lowered first and gets the hint about endpoint-specific fields.
std::string bad_request_hint(std::string_view message, const std::vector<std::string>& hint_keys) {
  const std::string m = text::to_lower(message);
  if (text::contains(m, "invalid schema for function") || text::contains(m, "non-unique elements")) {
    return "the provider's own tool-schema validator rejected the request (duplicate required names it "
           "parsed, "
           "not necessarily ones we sent): resend the turn; the exact tools bytes are in the '[llm] rejected "
           "request tools (raw)' log line";
  }
  if (text::contains(m, "content or tool_calls must be set") ||
      text::contains(m, "invalid assistant message")) {
    return "an assistant message in the history had neither content nor tool_calls (a turn that ended after "
           "reasoning only); the wire boundary now gives it a visible body — resend the turn";
  }
  if (mentions_any(m, hint_keys)) {
    return "the request carries endpoint-specific fields it rejects: check models[].extra and thinking in "
           ".tessarune/llm/<id>.yaml";
  }
  return "request rejected: verify base_url, the model name, and the parameters this endpoint supports";
}

// Where the provider's key goes: the configuration refuses an api_key line, so the hint names the
// places a key is read from.
std::string auth_hint(std::string_view provider) {
  // Without a provider name both values become placeholders, so the sentence and the command in it
  // still read correctly.
  const std::string name = provider.empty() ? "<provider>" : std::string(provider);
  const std::string var = provider.empty() ? "LLM_<PROVIDER>_API_KEY" : spec::LLMEnvName(provider);
  return fmt::format(
      "the key of provider {} is missing, wrong or not authorized for this model: store it on the Secrets "
      "screen, set {}, or run `tessarune secret set llm {}`",
      name, var, name);
}

std::string hint_for(Kind k, std::string_view message, std::string_view provider,
                     const std::vector<std::string>& hint_keys) {
  switch (k) {
    case Kind::auth:
      return auth_hint(provider);
    case Kind::quota:
      return "quota or balance exhausted: top up or switch account — lowering concurrency does NOT help";
    case Kind::overload:
      return "endpoint is busy: retry later or switch to a fallback model";
    case Kind::upstream:
      return "upstream 5xx: not a local problem; retry or switch endpoint";
    case Kind::rate_limit:
      return "rate limited: lower concurrency and retry (per-key QPM cap)";
    case Kind::bad_request:
      return bad_request_hint(message, hint_keys);
    default:
      // Network and unknown errors get no hint here. wrap_error() supplies the network hints
      // itself, and Error() leaves out its advice line when the hint is empty.
      return "";
  }
}

Kind classify_body(const openai::ResponseError& e) {
  const std::string type = text::to_lower(e.type);
  std::string code;
  // The code may be a string or another JSON value. A number such as 1302 is encoded to "1302", so
  // the same substring tests work on both.
  if (e.code.is_string()) {
    code = text::to_lower(e.code.get<std::string>());
  } else if (!e.code.is_null()) {
    code = text::to_lower(json::encode(e.code));
  }
  const auto either = [&](std::string_view w) { return text::contains(type, w) || text::contains(code, w); };
  // These are substring tests, so "rate_limit" also covers "rate_limit_exceeded". Their order
  // decides the kind when a body matches more than one of them.
  if (either("insufficient_quota")) return Kind::quota;
  if (either("rate_limit")) return Kind::rate_limit;
  if (text::contains(type, "authentication") || text::contains(type, "permission") ||
      text::contains(code, "invalid_api_key")) {
    return Kind::auth;
  }
  if (text::contains(type, "overload") || text::contains(code, "overloaded")) return Kind::overload;
  // A body with some type or code that nothing above recognized counts as a refusal of the
  // request; only a body with neither stays unknown.
  if (!type.empty() || !e.code.is_null()) return Kind::bad_request;
  return Kind::unknown;
}

Kind kind_of_status(const openai::ResponseError& e) {
  const int s = e.status;
  // The single statuses must be tested before the ranges that contain them: 403 would otherwise
  // end as bad_request and 503 as upstream. So 404 gives bad_request and 502 gives upstream, while
  // a status below 400 falls through to the body.
  if (s == 401 || s == 403) return Kind::auth;
  if (s == 429) return Kind::rate_limit;
  if (s == 503 || s == 529) return Kind::overload;
  if (s >= 400 && s <= 499) return Kind::bad_request;
  if (s >= 500) return Kind::upstream;
  return classify_body(e);
}

APIError classify(const openai::ResponseError& e, std::string_view provider,
                  const std::vector<std::string>& hint_keys) {
  APIError out;
  out.Kind = kind_of_status(e);
  out.Status = e.status;
  out.Message = e.message.empty()
                    ? fmt::format("endpoint returned no error body (status {} {})", e.status, e.status_text)
                    : e.message;
  // Runs after Kind and Message are set, since the hint is derived from both.
  out.Hint = hint_for(out.Kind, out.Message, provider, hint_keys);
  out.RetryAfter = e.retry_after;
  return out;
}

}  // namespace

std::string String(Kind k) {
  switch (k) {
    case Kind::network:
      return "network";
    case Kind::auth:
      return "auth";
    case Kind::quota:
      return "quota";
    case Kind::rate_limit:
      return "rate_limit";
    case Kind::overload:
      return "overload";
    case Kind::bad_request:
      return "bad_request";
    case Kind::upstream:
      return "upstream";
    default:
      return "unknown";
  }
}

// Status 429 with the message "slow down" gives the kind's name between the two: "429 rate_limit",
// a dash, then "slow down". With status 0 there is no HTTP answer to name, so the message stands
// alone or a fixed text replaces an empty one.
std::string APIError::Error() const {
  std::string out;
  if (Status > 0) {
    out = Message.empty() ? fmt::format("{} {}", Status, String(Kind))
                          : fmt::format("{} {} \u2014\u2014 {}", Status, String(Kind), Message);
  } else {
    out = Message.empty() ? "model call failed" : Message;
  }
  // Inside the class, Kind is the field, so the enum needs its namespace. The cause is added for
  // network errors only, where the message itself may be empty.
  if (Kind == llm::Kind::network && !Detail.empty()) out += "\n  cause: " + Detail;
  if (!Hint.empty()) out += "\n  what to do: " + Hint;
  return out;
}

tessarune::Error api_error(APIError e) {
  // The text must be built before e is moved into the typed error.
  std::string text = e.Error();
  return tessarune::Error::typed(std::move(e), std::move(text));
}

tessarune::Error wrap_error(const tessarune::Error& err, std::string_view provider,
                            const std::vector<std::string>& hint_keys) {
  // Classifying an APIError again would lose its kind and hint, and a cancellation is the caller's
  // own doing, so both return as they came.
  if (as<APIError>(err) != nullptr || is(err, ErrCanceled)) return err;
  // Tested before the transport error, so that an error matching both gets the advice about the
  // timeout and not the one about reachability.
  if (is(err, ErrDeadlineExceeded)) {
    return api_error({Kind::network, 0, "request timed out", std::string(kTimeoutHint), err.message()});
  }
  if (const auto* r = as<openai::ResponseError>(err)) return api_error(classify(*r, provider, hint_keys));
  if (as<httpclient::TransportError>(err) != nullptr) {
    return api_error({Kind::network, 0, "", std::string(kNetworkHint), err.message()});
  }
  // An error of no known type keeps its own text instead of being given a guessed kind.
  return err;
}

}  // namespace tessarune::llm
