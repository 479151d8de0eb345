// The route table: per method, patterns of literal and ":name" segments matched against the raw
// path, one segment at a time, each segment percent-decoded before it is compared or captured.
// Internal to the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/server.h"

namespace tessarune::httpserver::detail {

struct Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;  // ":name" for a parameter
  Handler handler;
  RouteOptions options;
};

struct RouteMatch {
  const Route* route = nullptr;
  std::vector<Header> params;
};

// Decodes %XX escapes; a "%" that starts no escape stays as it is. "+" is not a blank in a path.
std::string unescape_path(std::string_view s);
// As unescape_path, and "+" is a blank: a key or value of a query.
std::string unescape_query(std::string_view s);

class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler, RouteOptions options);
  // The route for the method and raw path (no query). Where several match, literal segments win
  // over parameters, from the first segment on.
  std::optional<RouteMatch> match(std::string_view method, std::string_view raw_path) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace tessarune::httpserver::detail
