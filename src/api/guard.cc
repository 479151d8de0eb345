/*
 * Decides from a request's headers whether it may go on: the Host header must name this machine,
 * and a writing method must also come from the same site. Reject runs these two checks in that
 * order, through allowedHost and sameSite. Hosts are first reduced by hostName to a bare name or
 * address, and ipLiteral gives IPv4 and IPv6 addresses one 16-byte form, so the loopback tests
 * treat both families alike. LoopbackOnly and localCaller apply the same helpers to a listening
 * address and a caller's address.
 */
#include "api/guard.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "base/text.h"
#include "httpclient/url.h"
#include "httpserver/server.h"

namespace tessarune::api {

namespace {

errBody rejection(std::string message, std::string code) {
  return errBody{.error = std::move(message), .code = std::move(code)};
}

// The address an IP literal names, an IPv4 one in its IPv4-mapped IPv6 form.
std::optional<in6_addr> ipLiteral(std::string_view host) {
  const std::string h(host);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return a6;
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) != 1) return std::nullopt;
  a6.s6_addr[10] = a6.s6_addr[11] = 0xff;
  std::memcpy(&a6.s6_addr[12], &a4, 4);
  return a6;
}

// The port a missing one stands for in an origin of this scheme.
std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

// The port of a Host header or URL authority; "" when it names none.
std::string portOf(std::string_view authority) {
  const auto hp = httpserver::split_host_port(authority);
  return hp ? hp->port : std::string();
}

// All loopback spellings count as one host, so a page opened at localhost may call 127.0.0.1.
// Ports are left to the caller to compare.
bool sameHost(std::string_view a, std::string_view b) {
  return text::equal_fold(a, b) || (loopbackName(a) && loopbackName(b));
}

}  // namespace

std::string hostName(std::string_view text) {
  if (text.empty()) return {};
  // A text with a port is split here; one without, such as "[::1]", loses its brackets below,
  // because inet_pton does not accept them.
  if (const auto hp = httpserver::split_host_port(text)) return hp->host;
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return std::string(text);
}

bool loopbackName(std::string_view host) {
  if (text::equal_fold(host, "localhost")) return true;
  const auto ip = ipLiteral(host);
  return ip && (IN6_IS_ADDR_LOOPBACK(&*ip) || (IN6_IS_ADDR_V4MAPPED(&*ip) && ip->s6_addr[12] == 127));
}

bool LoopbackOnly(std::string_view listen_addr) {
  const std::string host = hostName(listen_addr);
  // An address such as ":8080" has no host part and is not limited to loopback, so the answer is
  // false.
  return !host.empty() && loopbackName(host);
}

bool localCaller(std::string_view remote_addr) {
  const auto ip = ipLiteral(hostName(remote_addr));
  if (!ip) return false;
  if (IN6_IS_ADDR_LOOPBACK(&*ip) || IN6_IS_ADDR_UNSPECIFIED(&*ip)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&*ip)) return false;
  const uint8_t* v4 = &ip->s6_addr[12];
  return v4[0] == 127 || (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0);
}

Guard::Guard(bool loopback_only, std::string machine_name)
    : loopbackOnly_(loopback_only), machineName_(std::move(machine_name)) {}

Guard NewGuard(bool loopback_only) {
  return Guard(loopback_only);
}

std::string Guard::localHostName() {
  // The zeroed buffer and the size one short of it keep the name terminated even if it is cut off.
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

bool Guard::allowedHost(std::string_view host) const {
  if (host.empty()) return false;
  if (loopbackName(host)) return true;
  // The order matters: loopback names pass in either mode, and this line keeps address literals
  // and the machine name for the wider mode.
  if (loopbackOnly_) return false;
  if (ipLiteral(host)) return true;
  // Without the emptiness test, an unknown machine name would make the bare host ".local" match.
  return !machineName_.empty() &&
         (text::equal_fold(host, machineName_) || text::equal_fold(host, machineName_ + ".local"));
}

bool Guard::sameSite(const httpserver::Context& c) const {
  if (c.header("Sec-Fetch-Site") == "cross-site") return false;
  const std::string origin = c.header("Origin");
  // Clients that are not browsers often send no Origin, so its absence is accepted; an Origin that
  // is present but yields no host is refused.
  if (origin.empty()) return true;
  const auto url = httpclient::parse_url(origin);
  if (!url) return false;
  const std::string host = hostName(url->host);
  if (host.empty()) return false;
  const std::string scheme = text::to_lower(url->scheme);
  const std::string host_header = c.header("Host");
  std::string origin_port = portOf(url->host), host_port = portOf(host_header);
  if (origin_port.empty()) origin_port = defaultPort(scheme);
  if (host_port.empty()) host_port = defaultPort(scheme);
  return sameHost(host, hostName(host_header)) && origin_port == host_port;
}

Guard::Rejection Guard::Reject(const httpserver::Context& c) const {
  if (!allowedHost(hostName(c.header("Host"))))
    return {403, rejection("the request does not name this host", "forbidden_host")};
  const std::string& method = c.method();
  // Reading methods skip the origin check but not the Host check above.
  const bool writes = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
  if (writes && !sameSite(c))
    return {403, rejection("the request does not come from this site", "forbidden_origin")};
  return {};
}

}  // namespace tessarune::api
