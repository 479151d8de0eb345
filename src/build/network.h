// The HTTP client of the network tools and its outbound rule. Without a proxy a client connects
// only to public addresses: the rule judges every address a connection would go to, after the
// name was resolved, so a name that resolves to a private address and a redirect to one are
// refused like the literal address. With a proxy the proxy is the boundary, and the target may be
// any address that the proxy reaches.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "httpclient/dial.h"
#include "httpclient/http.h"

namespace tessarune::build {

// Refuses loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), unspecified and "this
// network" (0/8, ::), link-local (169.254/16, fe80::/10), site-local (fec0::/10), every multicast
// (224/4, ff00::/8), shared (100.64/10), IETF protocol (192.0.0/24), benchmarking (198.18/15) and
// reserved (240/4, broadcast) addresses. An IPv4 address inside an IPv6 one (mapped ::ffff:a.b.c.d,
// compatible ::a.b.c.d, NAT64 64:ff9b::/96, 6to4 2002::/16) is judged as that IPv4 address.
bool isPublicIP(const httpclient::IpAddress& ip);

// Whether a connection to address:port may be opened. isPublicIP in every client the providers
// make; tests admit the one server they started.
using addressRule = std::function<bool(const httpclient::IpAddress& address, int port)>;

// dialer, with every address a connection would go to judged by admit: a refused address is not
// dialled, and when it was the last one tried the connection fails with "refusing to connect to a
// non-public address: <host> (<address>)".
httpclient::Dialer dialPublicOnly(httpclient::Dialer dialer, addressRule admit);

// The proxy choice of the environment, read once: HTTP_PROXY for http URLs, HTTPS_PROXY for https
// ones (each also in lower case, the upper-case one first), none when NO_PROXY excludes the host
// ("*", a name and its subdomains, ".name" for subdomains only, an address, a CIDR block, each
// optionally with ":port") or the host is localhost or a loopback address. A proxy given without a
// scheme is an http one; one that does not parse is the request's error ("invalid proxy address
// %q: ...").
httpclient::ProxyFunc proxyFromEnvironment();

// The transport of a client in the environment mode: each request goes through proxied when
// proxyFor names a proxy for its URL, else through direct.
class envProxyRouter final : public httpclient::Transport {
 public:
  envProxyRouter(std::shared_ptr<const httpclient::Transport> direct,
                 std::shared_ptr<const httpclient::Transport> proxied, httpclient::ProxyFunc proxyFor)
      : direct_(std::move(direct)), proxied_(std::move(proxied)), proxyFor_(std::move(proxyFor)) {}

  Result<httpclient::Response> round_trip(httpclient::Request req) const override;

 private:
  std::shared_ptr<const httpclient::Transport> direct_;
  std::shared_ptr<const httpclient::Transport> proxied_;
  httpclient::ProxyFunc proxyFor_;
};

// What tests may replace. Nothing in configuration or tool arguments reaches it: the providers
// always use the defaults, the system resolver and isPublicIP.
struct networkSeams {
  std::shared_ptr<const httpclient::Resolver> resolver;  // none: the system's
  addressRule admit;                                     // none: isPublicIP
  std::string duckDuckGoEndpoint;                        // empty: DuckDuckGo's results page
  std::string wikipediaEndpoint;                         // empty: the encyclopedia's API
};

// A client with the network tools' settings: connect and whole-request time-out timeout (30 s when
// zero or negative), TCP keep-alive 30 s, a pool of its own (32 idle connections, 90 s idle
// time-out), 1 s wait for "100 Continue". proxy is a setting of ParseProxy: none (the environment's
// variables ignored, public addresses only), "env" (newEnvProxyClient) or a URL (every request
// through it). Fails with ParseProxy's error.
Result<httpclient::HttpClient> newNetworkClient(Duration timeout, std::string_view proxy,
                                                const networkSeams& seams = {});

// The environment mode: direct requests public-only through dialer, proxied ones through the
// proxy with the plain dialer, each transport with a pool of its own.
httpclient::HttpClient newEnvProxyClient(Duration timeout, const httpclient::Dialer& dialer,
                                         addressRule admit);

}  // namespace tessarune::build
