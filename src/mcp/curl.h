// Internal: one HTTP exchange over libcurl, streamed and bound to a Context.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tessarune::mcp::detail {

struct HttpRequest {
  std::string method;  // "POST", "GET", "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  // The first header of that name (ASCII case-insensitive), "" when none.
  std::string header(std::string_view name) const;
};

// Called with the response head and each piece of the body as it arrives; returning false ends
// the exchange early, which is not an error.
using BodyFn = std::function<bool(const HttpHead& head, std::string_view chunk)>;

// Runs one exchange. Ends at once, with ctx's error, when ctx ends. A response of any status is
// a result; only a failed transfer is an error.
Result<HttpHead> http_exchange(const Context& ctx, const HttpRequest& req, const BodyFn& on_body);

}  // namespace tessarune::mcp::detail
