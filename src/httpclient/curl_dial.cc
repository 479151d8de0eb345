/*
 * Applies a Dialer to one curl easy handle: time-outs and keep-alive as plain options, the
 * resolver by giving curl ready addresses, and the rule through curl's open-socket callback. setup
 * runs before the transfer and fixes host_ and rule_; open_socket then judges each socket curl
 * asks for and leaves its verdict in last_refusal_, which refusal reads once the transfer has
 * failed.
 */
#include "httpclient/curl_dial.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "base/text.h"

namespace tessarune::httpclient::detail {
namespace {

struct UrlParts {
  std::string host;  // as curl connects to it: lower case, IPv4 numbers normalised, IPv6 in brackets
  int port = 0;
};

// The host and port curl itself will use, so the resolver answers for exactly that name.
Result<UrlParts> curl_target(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return failf("invalid URL {}", text::quote(url));
  }
  char* host = nullptr;
  char* port = nullptr;
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so a plain https URL
  // gives 443.
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    curl_free(host);
    return failf("URL {} has no host", text::quote(url));
  }
  UrlParts out{host, std::atoi(port)};
  curl_free(host);
  curl_free(port);
  return out;
}

std::string strip_brackets(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

long millis(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// curl does not copy the resolve list, so it may be freed only when the easy handle no longer uses
// it.
DialGuard::~DialGuard() {
  curl_slist_free_all(resolve_);
}

Result<void> DialGuard::setup(CURL* easy, const Request& req, const Dialer& dialer, bool direct) {
  if (dialer.connect_timeout > Duration::zero()) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, millis(dialer.connect_timeout));
  }
  if (dialer.keep_alive > Duration::zero()) {
    // curl counts these in whole seconds: 2500 ms becomes 2, and 500 ms would become 0 without the
    // lower bound of 1.
    const long secs = std::max(1L, millis(dialer.keep_alive) / 1000);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (!dialer.rule && !(direct && dialer.resolver)) return ok();

  auto target = curl_target(req.url);
  if (!target) return fail(target.error());
  // IpAddress::parse takes no brackets, so host_ drops them; target->host keeps them for the
  // resolve entry below.
  host_ = strip_brackets(target->host);
  if (dialer.rule) {
    rule_ = dialer.rule;
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &DialGuard::open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  }
  // A proxied request or a literal address needs no look-up here, but the rule installed above
  // still applies to it.
  if (!direct || !dialer.resolver || IpAddress::parse(host_)) return ok();

  auto found = dialer.resolver->resolve(req.ctx, host_);
  if (!found) return fail(wrapf(found.error(), "resolve {}", text::quote(host_)));
  if (found->empty()) return failf("resolve {}: no address", text::quote(host_));
  // curl takes the addresses as given, in this order, instead of resolving the name itself.
  std::vector<std::string> addrs;
  // IPv6 addresses get brackets because a colon also separates the parts of the entry.
  for (const IpAddress& a : *found) addrs.push_back(a.v4 ? a.str() : "[" + a.str() + "]");
  const std::string entry = fmt::format("{}:{}:{}", target->host, target->port, text::join(addrs, ","));
  resolve_ = curl_slist_append(resolve_, entry.c_str());
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_);
  return ok();
}

std::optional<Error> DialGuard::refusal(CURLcode result) const {
  if (result != CURLE_COULDNT_CONNECT) return std::nullopt;
  return last_refusal_;
}

curl_socket_t DialGuard::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* g = static_cast<DialGuard*>(self);
  IpAddress ip;
  int port = 0;
  if (address->family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&address->addr);
    ip.v4 = true;
    std::memcpy(ip.bytes.data(), &sin->sin_addr, 4);
    port = ntohs(sin->sin_port);
  } else if (address->family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
    port = ntohs(sin6->sin6_port);
  } else {
    // The rule judges an IP address and a port, so a family that has neither is turned down
    // without asking it.
    g->last_refusal_ = errorf("refusing a socket of address family {}", address->family);
    return CURL_SOCKET_BAD;
  }
  if (auto admitted = g->rule_(g->host_, ip, port); !admitted) {
    g->last_refusal_ = admitted.error();
    return CURL_SOCKET_BAD;
  }
  // An earlier address may have been refused. Once one is admitted, a later failure to connect is
  // no longer the rule's doing and must not be reported as such.
  g->last_refusal_.reset();
  // SOCK_CLOEXEC keeps the socket from leaking into programs started with exec.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace tessarune::httpclient::detail
