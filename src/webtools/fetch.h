// One exchange of a web tool: a request sent through the tool's client, its redirects followed by
// the tool itself (so the client's transport judges the address of every hop), and the answer's
// body read up to a limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/http.h"

namespace tessarune::webtools {

inline constexpr int kMaxRedirects = 10;
inline constexpr size_t kMaxBodyBytes = size_t{8} << 20;

struct Fetch {
  std::string method = "GET";
  std::string url;
  httpclient::Headers headers;      // for this origin only: configured ones may hold a key
  httpclient::Headers every_hop;    // the tool's own, never secret (User-Agent, Accept): sent on every hop
  std::optional<std::string> body;  // none: no body
};

struct Fetched {
  int status = 0;
  std::string reason;
  std::string url;   // where the answer came from, after redirects
  std::string body;  // at most the limit's bytes
  bool cut = false;  // the body went on past the limit; the rest was not read
};

struct FetchLimits {
  int max_redirects = kMaxRedirects;
  size_t max_body_bytes = kMaxBodyBytes;
};

// Follows 301, 302, 303, 307 and 308 up to max_redirects hops: 303, and 301 or 302 after a POST,
// continue as a GET without a body; the others repeat the method and body. A hop to another origin
// (scheme, host or port) leaves the headers and the body of the request behind; every_hop stays. More hops
// fail with "stopped after %d redirects".
Result<Fetched> fetch(const Context& ctx, const httpclient::HttpClient& client, Fetch req,
                      FetchLimits limits = {});

// Whether two URLs share scheme, host and port (the default port written or not, any case).
bool same_origin(std::string_view a, std::string_view b);

// "404 Not Found": the code and the reason phrase (the standard one when the answer gave none).
std::string status_line(const Fetched& f);

// The URL an argument names, refused unless it is an absolute http or https URL with a host.
Result<void> check_web_url(std::string_view url);

}  // namespace tessarune::webtools
