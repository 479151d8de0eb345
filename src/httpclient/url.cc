/*
 * Takes URLs apart, joins them again and resolves references against a base, all as plain text
 * work. parse_url cuts a text into raw parts and Url::str writes parts out in URL order.
 * resolve_reference builds on both: it parses the base, swaps in what the reference names and
 * prints the result. The query helpers stand apart from Url and turn raw query text into a sorted
 * map and back.
 */
#include "httpclient/url.h"

#include <cctype>

namespace tessarune::httpclient {
namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One bad escape voids the whole text: "%4" and "%zz" both give nullopt. "%41" gives 4 * 16 + 1 =
// 65, the letter "A".
std::optional<std::string> query_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The user-information escaping of a URL's text form.
std::string escape_userinfo(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // The unsigned value keeps the table index below within 0 to 15; a negative char shifted right
    // would index before the table.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || std::string_view("$&+,;=!*'()").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string query_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<Url> parse_url(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return failf("parse {}: missing scheme", text);
  Url u;
  u.scheme = std::string(text.substr(0, sep));
  for (const char c : u.scheme) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
      return failf("parse {}: invalid scheme", text);
    }
  }
  std::string_view rest = text.substr(sep + 3);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // The last "@" ends the user information, so "u@x:p@h" has user "u@x", password "p" and host
  // "h". An empty part before "@" still sets user, to an empty text, which differs from having
  // none.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    const size_t colon = info.find(':');
    u.user = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) u.password = std::string(info.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  for (const char c : authority) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0 ||
        std::iscntrl(static_cast<unsigned char>(c)) != 0) {
      return failf("parse {}: invalid character in host", text);
    }
  }
  u.host = std::string(authority);
  return u;
}

std::string Url::str() const {
  std::string out = scheme + "://";
  if (user) {
    out += escape_userinfo(*user);
    if (password) out += ":" + escape_userinfo(*password);
    out += '@';
  }
  out += host + path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Brackets are tried first because an IPv6 address holds colons itself: "[::1]:80" gives "::1" and
// "80". An opening bracket that is not closed falls through to the colon rules. The port is not
// checked to be a number.
HostPort split_host_port(std::string_view authority) {
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = authority.substr(close + 1);
      return {std::string(authority.substr(1, close - 1)),
              rest.starts_with(':') ? std::string(rest.substr(1)) : std::string()};
    }
  }
  const size_t colon = authority.rfind(':');
  // More than one colon without brackets: a bare IPv6 address, no port.
  if (colon == std::string_view::npos || authority.find(':') != colon) return {std::string(authority), ""};
  return {std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1))};
}

namespace {

// RFC 3986, 5.2.4.
std::string remove_dot_segments(std::string_view path) {
  // Each segment keeps its leading slash, so joining the survivors restores the path: "/a/b/../c"
  // splits into "/a", "/b", "/.." and "/c" and ends as "/a/c". The views point into path, which
  // has to outlive the join.
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < path.size()) {
    const size_t next = path.find('/', pos + 1);
    std::string_view seg =
        path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    pos = next == std::string_view::npos ? path.size() : next;
    if (seg == "/." || seg == "/..") {
      if (seg == "/.." && !out.empty()) out.pop_back();
      // A dot segment at the very end stands for a directory, so its slash is kept: "/a/b/.."
      // becomes "/a/". A ".." with nothing left to remove is ignored.
      if (pos == path.size()) out.push_back("/");
      continue;
    }
    out.push_back(seg);
  }
  std::string joined;
  for (std::string_view s : out) joined += s;
  return joined;
}

// Every character before the first colon has to fit a scheme, so a colon further along does not
// mislead: "a/b:c" fails at the slash and "?u=x:y" at its first character.
bool has_scheme(std::string_view ref) {
  const size_t colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (std::isalpha(static_cast<unsigned char>(ref[0])) == 0) return false;
  for (const char c : ref.substr(0, colon)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

Result<std::string> resolve_reference(std::string_view base, std::string_view ref) {
  if (const size_t hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  if (has_scheme(ref)) {
    // An absolute reference takes nothing from the base, which is not even parsed. One without
    // "//", such as "mailto:x", has a scheme but fails in parse_url.
    Url u = TRY(parse_url(ref));
    u.fragment.reset();
    return u.str();
  }
  Url u = TRY(parse_url(base));
  u.fragment.reset();
  if (ref.starts_with("//")) {
    Url r = TRY(parse_url(u.scheme + ":" + std::string(ref)));
    return r.str();
  }
  // An empty reference names the base itself, with its query.
  if (ref.empty()) return u.str();
  std::string_view path = ref;
  std::optional<std::string> query;
  if (const size_t q = ref.find('?'); q != std::string_view::npos) {
    query = std::string(ref.substr(q + 1));
    path = ref.substr(0, q);
  }
  if (path.empty()) {
    u.query = query;  // "?x": the base's path with a new query
    return u.str();
  }
  std::string merged;
  if (path.starts_with('/')) {
    merged = path;
  } else {
    // A relative path replaces what follows the last slash of the base's path: "c" at "/a/b" gives
    // "/a/c". A base without a path counts as "/", so that the host and the new path stay apart.
    const size_t dir = u.path.rfind('/');
    merged = (dir == std::string::npos ? std::string("/") : u.path.substr(0, dir + 1)) + std::string(path);
  }
  u.path = remove_dot_segments(merged);
  u.query = query;
  return u.str();
}

// Splitting comes before decoding, so an escaped "&" or "=" stays inside its key or value.
// "a=1&a=2&b" gives a with "1" and "2", and b with one empty value; in "a=b=c" the value is "b=c".
Query parse_query(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = query_unescape(pair.substr(0, eq));
    auto value = query_unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    q[*key].push_back(std::move(*value));
  }
  return q;
}

std::string encode_query(const Query& q) {
  std::string out;
  for (const auto& [key, values] : q) {
    // A key whose list is empty writes nothing, while an empty value still writes "key=".
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += query_escape(key) + "=" + query_escape(v);
    }
  }
  return out;
}

}  // namespace tessarune::httpclient
