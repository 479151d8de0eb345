/*
 * Finds the route for a request by trying them in the order they were added. The raw path is split
 * at "/" before its segments are decoded, so an escaped slash does not separate: "/files/a%2Fb"
 * fits "/files/:name" with the name "a/b". Of several routes that fit, the one with literals
 * earlier in its pattern is kept.
 */
#include "httpserver/router.h"

#include "base/text.h"

namespace tessarune::httpserver::detail {

namespace {

// The segments of a path that starts with "/"; none for any other text.
std::optional<std::vector<std::string>> split_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  return text::split(path.substr(1), "/");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works in one pass, so decoded text is not decoded again: "%41" gives "A" (4 * 16 + 1 = 65),
// "%2541" gives "%41", and "%4" or "%zz" stay as they are.
std::string unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (plus_is_blank && s[i] == '+') {
      out += ' ';
      continue;
    }
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::string unescape_path(std::string_view s) {
  return unescape(s, false);
}

std::string unescape_query(std::string_view s) {
  return unescape(s, true);
}

void Router::add(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  auto segments = split_segments(pattern).value_or(std::vector<std::string>{});
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(segments), std::move(handler),
                          std::move(options)});
}

// The result points into routes_, so it must not be used after a later add(), which may move the
// routes.
std::optional<RouteMatch> Router::match(std::string_view method, std::string_view raw_path) const {
  const auto raw = split_segments(raw_path);
  if (!raw) return std::nullopt;
  std::vector<std::string> segments;
  segments.reserve(raw->size());
  for (const auto& s : *raw) segments.push_back(unescape_path(s));

  std::optional<RouteMatch> best;
  std::vector<bool> best_literals;
  for (const auto& route : routes_) {
    if (route.method != method || route.segments.size() != segments.size()) continue;
    RouteMatch m{&route, {}};
    std::vector<bool> literals;
    bool ok = true;
    for (size_t i = 0; ok && i < segments.size(); ++i) {
      const std::string& want = route.segments[i];
      // A ":" alone has no name and is compared as a literal.
      const bool param = want.size() > 1 && want.front() == ':';
      if (param) {
        ok = !segments[i].empty();
        m.params.emplace_back(want.substr(1), segments[i]);
      } else {
        ok = want == segments[i];
      }
      literals.push_back(!param);
    }
    // The lists compare from the first segment on, a literal above a parameter: for "/a/b",
    // "/a/:x" has {true, false} and beats "/:y/b" with {false, true}. Equal lists keep the route
    // added first.
    if (ok && (!best || literals > best_literals)) {
      best = std::move(m);
      best_literals = std::move(literals);
    }
  }
  return best;
}

}  // namespace tessarune::httpserver::detail
