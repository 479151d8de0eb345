// URLs as the HTTP layer and the request log need them: split into parts, put back together, and
// form-encoded queries.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessarune::httpclient {

struct Url {
  std::string scheme;                   // as written ("https")
  std::optional<std::string> user;      // raw user name, when the URL has user information
  std::optional<std::string> password;  // raw password
  std::string host;                     // host and port
  std::string path;                     // raw, "" or starting with "/"
  std::optional<std::string> query;     // raw, without the "?"
  std::optional<std::string> fragment;  // raw, without the "#"

  // scheme://[user[:password]@]host[path][?query][#fragment]
  std::string str() const;
};

// Needs "scheme://" and a scheme of letters, digits, "+", "-" or "."; the authority may be empty.
Result<Url> parse_url(std::string_view text);

// A host and port as a URL's host part holds them: "example.com:8080", "[::1]:80", "example.com".
// The host comes back without brackets; the port is "" when absent.
struct HostPort {
  std::string host;
  std::string port;
};
HostPort split_host_port(std::string_view authority);

// The absolute URL that ref (a Location header: absolute, "//host/...", "/path", "?query" or a
// relative path) names when met at base, with dot segments removed and without a fragment.
Result<std::string> resolve_reference(std::string_view base, std::string_view ref);

// A query as keys with their values in the order given.
using Query = std::map<std::string, std::vector<std::string>>;

// Splits at "&" and decodes "+" and %XX; pairs that do not decode, or hold ";", are dropped.
Query parse_query(std::string_view raw);
// Keys in sorted order, keys and values form-encoded.
std::string encode_query(const Query& q);
// Form encoding: unreserved bytes stay, a blank becomes "+", everything else %XX.
std::string query_escape(std::string_view s);

}  // namespace tessarune::httpclient
