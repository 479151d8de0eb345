// What the chat and embeddings clients share: the endpoint settings and the error of an answer that
// reports a failure.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/http.h"

namespace tessarune::openai {

struct ClientConfig {
  std::string api_key;   // sent as "Authorization: Bearer <key>" when not empty
  std::string base_url;  // "https://host/v1"; the route is appended
  std::string model;     // when a call names none
  httpclient::HttpClient http;
};

// The payload of an error answer: a status of 400 or above, or an error object inside a stream
// (whose status is the stream's own).
struct ResponseError {
  int status = 0;
  std::string status_text;
  std::string message;
  std::string type;
  nlohmann::json code;                  // text, number, or null when absent
  std::optional<Duration> retry_after;  // what the answer's Retry-After asks for
};

// The error for an answer with this status and body; the body's "error" object (or text) is read
// when it has one. An empty reason takes the standard one of the status.
Error response_error(int status, std::string_view reason, std::string_view body,
                     std::optional<Duration> retry_after = std::nullopt);
// The error for an error object found in a stream; none when value holds no "error".
std::optional<Error> stream_error(int status, const nlohmann::json& value);

namespace detail {

// POSTs a JSON body to base_url + route. An answer of 400 or above is read and returned as its
// ResponseError; otherwise the response is handed back with its body unread.
Result<httpclient::Response> post(const ClientConfig& cfg, const Context& ctx, std::string_view route,
                                  std::string body, const std::map<std::string, std::string>& extra_headers,
                                  bool event_stream);

}  // namespace detail
}  // namespace tessarune::openai
