/*
 * Splits model references at the first slash and sorts a proxy setting into none, the environment
 * or one URL. ParseProxy settles the first two forms itself and passes text holding "://" to
 * split_url, which checks characters, scheme, host and port by hand. The parts it returns serve
 * only the remaining checks and the messages; the Proxy keeps the trimmed setting as it was
 * written. Nothing here holds state between calls.
 */
#include "spec/parsers.h"

#include <cctype>

#include "base/text.h"

namespace tessarune::spec {
namespace {

bool hex_digit(char c) {
  // The cast is needed because std::isxdigit is undefined for a negative char, which bytes from
  // 0x80 up can be.
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// A character a host may hold: a name's (letters, digits, "-._~", the sub-delimiters of RFC 3986,
// escapes, and bytes of internationalised names), or, inside brackets, an IPv6 address's and its
// zone's.
bool host_char(char c, bool bracketed) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u) != 0 || u >= 0x80) return true;
  if (bracketed) return std::string_view(":.%-_~").find(c) != std::string_view::npos;
  // The colon is missing from this set on purpose of the split below: "a:b:80" is cut at its last
  // colon, and the host "a:b" is then refused. An IPv6 address therefore needs its brackets.
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

Result<void> check_host(std::string_view host, bool bracketed) {
  for (const char c : host) {
    if (!host_char(c, bracketed))
      return failf("invalid character {} in host name", text::quote(std::string(1, c)));
  }
  return ok();
}

// The scheme and the host-and-port part of an absolute URL, checked as far as a proxy needs.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // host and port
};

// The text must contain "://", which ParseProxy tests beforehand. Without it sep would be npos,
// and sep + 3 would wrap round to 2.
Result<UrlParts> split_url(std::string_view v) {
  for (size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7f) return failf("invalid control character in URL");
    // The length test comes first so that the two digits are read only when they exist: in "%4" at
    // the end of the text, i + 2 reaches the size and nothing past the view is touched.
    if (c == '%' && (i + 2 >= v.size() || !hex_digit(v[i + 1]) || !hex_digit(v[i + 2]))) {
      return failf("invalid URL escape {}", text::quote(v.substr(i, 3)));
    }
  }
  const size_t sep = v.find("://");
  const std::string_view scheme = v.substr(0, sep);
  const bool scheme_ok =
      !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) != 0 &&
      scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
          std::string_view::npos;
  if (!scheme_ok) return failf("missing protocol scheme");
  std::string_view authority = v.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last "@" ends the user information, so a password may hold one: "u:p@q@host:80" leaves
  // "host:80".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  const bool bracketed = authority.starts_with('[');
  if (bracketed) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return failf("missing ']' in host");
    // "[::1]:8080" gives the host "::1" and the port ":8080". The bracketed form must be split at
    // "]", as the address has colons of its own.
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 1);
    if (!port.empty() && !port.starts_with(':'))
      return failf("invalid port {} after host", text::quote(port));
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    // The port keeps its leading colon in both branches, which is why the digit check starts at
    // its second character.
    port = authority.substr(colon);
  }
  TRY(check_host(host, bracketed));
  if (!port.empty() && port.substr(1).find_first_not_of("0123456789") != std::string_view::npos) {
    return failf("invalid port {} after host", text::quote(port));
  }
  // The host field gets the whole authority, with brackets and port but without the user
  // information.
  return UrlParts{text::to_lower(scheme), std::string(authority)};
}

}  // namespace

// "a/b/c" gives the provider "a" and the model "b/c". "a", "/b" and "a/" are refused.
Result<Ref> ParseRef(std::string_view ref) {
  const size_t slash = ref.find('/');
  if (slash == std::string_view::npos) {
    return failf("model ref {} is missing the provider prefix; expected <provider>/<model>",
                 text::quote(ref));
  }
  if (slash == 0 || slash + 1 == ref.size())
    return failf("model ref {} has an empty provider or model", text::quote(ref));
  return Ref{std::string(ref.substr(0, slash)), std::string(ref.substr(slash + 1))};
}

// Has no failure case, so it also answers for text ParseRef refuses: "a" and "/b" come back whole,
// and "a/" gives "a".
std::string ProviderIDOf(std::string_view ref) {
  const size_t slash = ref.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(ref);
  return std::string(ref.substr(0, slash));
}

Result<Proxy> ParseProxy(std::string_view setting) {
  const std::string_view v = text::trim_space(setting);
  if (v.empty()) return Proxy{};
  // Must come before the "://" test, which would refuse the bare word.
  if (text::equal_fold(v, "env")) return Proxy{.FromEnv = true};
  const std::string q = text::quote(v);
  if (v.find("://") == std::string_view::npos) {
    return failf("proxy {} is not a URL: it must carry a scheme, e.g. http://127.0.0.1:7890", q);
  }
  auto parts = split_url(v);
  if (!parts) return fail(wrapf(parts.error(), "proxy {} is not a URL", q));
  const std::string& scheme = parts->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return failf("proxy {} uses the unsupported scheme {} (supported: http, https, socks5, socks5h)", q,
                 text::quote(scheme));
  }
  if (parts->host.empty()) return failf("proxy {} has no host", q);
  return Proxy{.URL = std::string(v)};
}

}  // namespace tessarune::spec
