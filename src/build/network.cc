/*
 * Builds HTTP clients that connect directly only to addresses a rule admits, by default the public
 * ones. newNetworkClient reads the proxy setting and chooses between a fixed proxy, the proxies of
 * the environment and a direct connection. Direct transports get a dialer with the rule attached
 * by dialPublicOnly; proxied ones get the plain dialer, since what it connects to is the proxy.
 * With environment proxies, envProxyRouter picks one of the two transports for each request.
 */
#include "build/network.h"

#include <array>
#include <chrono>

#include "spec/parsers.h"

namespace tessarune::build {
namespace {

using httpclient::IpAddress;
using std::chrono::seconds;

// Used when the caller gives a time-out of zero or less.
constexpr Duration kDefaultTimeout = seconds(30);
constexpr Duration kKeepAlive = seconds(30);
constexpr httpclient::Pool kPool{.max_idle = 32, .idle_timeout = seconds(90)};
constexpr Duration kExpectContinue = seconds(1);

struct V4Block {
  uint32_t net;
  int bits;
};

// Every IPv4 block that is not public, whichever step of the rule names it.
constexpr std::array<V4Block, 11> kNonPublicV4 = {{
    {0x00000000, 8},   // "this network", 0.0.0.0 among it
    {0x0a000000, 8},   // private
    {0x64400000, 10},  // shared address space
    {0x7f000000, 8},   // loopback
    {0xa9fe0000, 16},  // link-local
    {0xac100000, 12},  // private
    {0xc0000000, 24},  // IETF protocol assignments
    {0xc0a80000, 16},  // private
    {0xc6120000, 15},  // benchmarking
    {0xe0000000, 4},   // multicast, link-local multicast among it
    {0xf0000000, 4},   // reserved, 255.255.255.255 among it
}};

bool isPublicV4(uint32_t a) {
  const IpAddress ip = IpAddress::from_v4(a);
  for (const V4Block& b : kNonPublicV4) {
    if (ip.in_prefix(IpAddress::from_v4(b.net), b.bits)) return false;
  }
  return true;
}

// The IPv4 address an IPv6 one carries: mapped, compatible (:: and ::1 among them), NAT64, 6to4.
std::optional<uint32_t> embeddedV4(const IpAddress& ip) {
  const auto& b = ip.bytes;
  // Reads four bytes from index i, highest first, the same layout as V4Block's net.
  const auto at = [&](size_t i) {
    return uint32_t{b[i]} << 24 | uint32_t{b[i + 1]} << 16 | uint32_t{b[i + 2]} << 8 | b[i + 3];
  };
  const auto zeros = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  if (zeros(0, 10) && b[10] == 0xff && b[11] == 0xff) return at(12);
  if (zeros(0, 12)) return at(12);
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zeros(4, 12)) return at(12);
  // A 6to4 address carries the IPv4 one right after its 16-bit prefix, not at the end:
  // 2002:a00:1:: gives 10.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return at(2);
  return std::nullopt;
}

Result<void> publicOnly(const addressRule& admit, std::string_view host, const IpAddress& ip, int port) {
  if (admit(ip, port)) return ok();
  // Names both the host asked for and the address tried, as a host name alone would not show why
  // it was refused.
  return failf("refusing to connect to a non-public address: {} ({})", host, ip.str());
}

httpclient::Dialer plainDialer(Duration timeout, const networkSeams& seams) {
  return {.connect_timeout = timeout,
          .keep_alive = kKeepAlive,
          .resolver = seams.resolver ? seams.resolver : httpclient::system_resolver()};
}

std::shared_ptr<const httpclient::Transport> pooledTransport(httpclient::Proxy proxy,
                                                             httpclient::Dialer dialer) {
  return httpclient::curl_transport({.proxy = std::move(proxy),
                                     .connections = httpclient::Connections::pooled,
                                     .pool = kPool,
                                     .dialer = std::move(dialer),
                                     .expect_continue_timeout = kExpectContinue});
}

addressRule defaultRule(const networkSeams& seams) {
  // A rule from the seams replaces the public test entirely and, unlike the default, can also
  // decide by port.
  if (seams.admit) return seams.admit;
  return [](const IpAddress& ip, int) { return isPublicIP(ip); };
}

}  // namespace

bool isPublicIP(const IpAddress& ip) {
  if (ip.v4) return isPublicV4(ip.v4_value());
  if (auto v4 = embeddedV4(ip)) return isPublicV4(*v4);
  const auto& b = ip.bytes;
  // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both match.
  if ((b[0] & 0xfe) == 0xfc) return false;                  // fc00::/7, private
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10, link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // fec0::/10, site-local
  if (b[0] == 0xff) return false;                           // ff00::/8, multicast
  return true;
}

// Takes the dialer by value, so the caller's own copy stays without the rule and can still serve a
// proxied transport.
httpclient::Dialer dialPublicOnly(httpclient::Dialer dialer, addressRule admit) {
  dialer.rule = [admit = std::move(admit)](std::string_view host, const IpAddress& ip, int port) {
    return publicOnly(admit, host, ip, port);
  };
  return dialer;
}

Result<httpclient::Response> envProxyRouter::round_trip(httpclient::Request req) const {
  if (!req.url.empty()) {
    // If the proxy lookup fails, the request fails; it does not fall back to a direct connection.
    // A request with an empty URL skips the lookup and goes direct.
    const std::optional<std::string> proxy = TRY(proxyFor_(req.url));
    if (proxy) return proxied_->round_trip(std::move(req));
  }
  return direct_->round_trip(std::move(req));
}

Result<httpclient::HttpClient> newNetworkClient(Duration timeout, std::string_view proxy,
                                                const networkSeams& seams) {
  const spec::Proxy setting = TRY(spec::ParseProxy(proxy));
  // Replaced before the dialer is made, because the value serves both as its connect time-out and
  // as the client's overall one.
  if (timeout <= Duration::zero()) timeout = kDefaultTimeout;
  const httpclient::Dialer dialer = plainDialer(timeout, seams);
  if (setting.FromEnv) return newEnvProxyClient(timeout, dialer, defaultRule(seams));
  std::shared_ptr<const httpclient::Transport> transport;
  if (setting.URL) {
    // The address rule is left off here: the dialer connects to the configured proxy, which may
    // well have a private address.
    transport = pooledTransport({.mode = httpclient::Proxy::Mode::url, .url = *setting.URL}, dialer);
  } else {
    transport =
        pooledTransport({.mode = httpclient::Proxy::Mode::none}, dialPublicOnly(dialer, defaultRule(seams)));
  }
  return httpclient::HttpClient{.transport = std::move(transport), .timeout = timeout};
}

httpclient::HttpClient newEnvProxyClient(Duration timeout, const httpclient::Dialer& dialer,
                                         addressRule admit) {
  httpclient::ProxyFunc proxyFor = proxyFromEnvironment();
  auto direct =
      pooledTransport({.mode = httpclient::Proxy::Mode::none}, dialPublicOnly(dialer, std::move(admit)));
  // Takes a copy of proxyFor, so the transport and the router decide with the same function; the
  // original is moved only afterwards, into the router.
  auto proxied =
      pooledTransport({.mode = httpclient::Proxy::Mode::per_request, .proxy_for = proxyFor}, dialer);
  return httpclient::HttpClient{.transport = std::make_shared<envProxyRouter>(
                                    std::move(direct), std::move(proxied), std::move(proxyFor)),
                                .timeout = timeout};
}

}  // namespace tessarune::build
