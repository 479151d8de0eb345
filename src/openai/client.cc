/*
 * Sends the clients' POST requests and turns failing answers into errors. post() builds the
 * address and headers, sends, and leaves the body of an answer below 400 to its caller; from 400
 * up it reads the body and passes it to response_error. response_error and stream_error both go
 * through from_object, which fills a ResponseError, and make_error, which words it, so an error
 * reads the same whichever way it came in.
 */
#include "openai/client.h"

#include "base/json.h"
#include "base/text.h"

namespace tessarune::openai {
namespace {

// Strips all trailing slashes, so the route must bring its own leading one: a base ending in
// "v1//" and the route "/embeddings" give "v1/embeddings".
std::string endpoint(std::string_view base_url, std::string_view route) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + std::string(route);
}

Error make_error(ResponseError e) {
  std::string text = fmt::format("openai: status {}", e.status);
  if (!e.status_text.empty()) text += " " + e.status_text;
  text += e.message.empty() ? std::string(" (no error message)") : ": " + e.message;
  // The text must be finished by now, as it is built from e, which moves into the error here.
  return Error::typed(std::move(e), std::move(text));
}

ResponseError from_object(int status, std::string_view reason, const nlohmann::json& err) {
  ResponseError e;
  e.status = status;
  e.status_text = std::string(reason.empty() ? httpclient::status_text(status) : reason);
  // An error given as bare text becomes the message; type stays empty and code null.
  if (err.is_string()) {
    e.message = err.get<std::string>();
    return e;
  }
  e.message = json::get_string(err, "message");
  e.type = json::get_string(err, "type");
  if (const auto it = err.find("code"); it != err.end()) e.code = *it;
  return e;
}

ResponseError from_body(int status, std::string_view reason, std::string_view body) {
  auto parsed = json::parse(body);
  if (parsed && parsed->is_object()) {
    if (const auto it = parsed->find("error"); it != parsed->end() && (it->is_object() || it->is_string())) {
      return from_object(status, reason, *it);
    }
    // Reached when "error" is missing, null or of another kind, say a number: an object with
    // "message" at its top level is then read as the error itself.
    if (parsed->contains("message")) return from_object(status, reason, *parsed);
  }
  return from_object(status, reason, nlohmann::json::object());
}

}  // namespace

Error response_error(int status, std::string_view reason, std::string_view body,
                     std::optional<Duration> retry_after) {
  ResponseError e = from_body(status, reason, body);
  e.retry_after = retry_after;
  return make_error(std::move(e));
}

std::optional<Error> stream_error(int status, const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find("error");
  // A chunk carrying "error": null counts as normal data.
  if (it == value.end() || it->is_null()) return std::nullopt;
  return make_error(from_object(status, "", *it));
}

namespace detail {

Result<httpclient::Response> post(const ClientConfig& cfg, const Context& ctx, std::string_view route,
                                  std::string body, const std::map<std::string, std::string>& extra_headers,
                                  bool event_stream) {
  httpclient::Request req =
      httpclient::make_request(ctx, "POST", endpoint(cfg.base_url, route), std::move(body));
  httpclient::set_header(req.headers, "Content-Type", "application/json");
  httpclient::set_header(req.headers, "Accept", event_stream ? "text/event-stream" : "application/json");
  if (!cfg.api_key.empty()) httpclient::set_header(req.headers, "Authorization", "Bearer " + cfg.api_key);
  for (const auto& [k, v] : extra_headers) httpclient::set_header(req.headers, k, v);
  httpclient::Response resp = TRY(cfg.http.send(std::move(req)));
  if (resp.status < 400) return resp;
  const std::string text = TRY(httpclient::read_all(*resp.body));
  const std::optional<std::string> wait = httpclient::header_value(resp.headers, "Retry-After");
  return fail(response_error(resp.status, resp.reason, text,
                             wait ? httpclient::retry_after(*wait, Time::now()) : std::nullopt));
}

}  // namespace detail
}  // namespace tessarune::openai
