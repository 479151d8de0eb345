// The environment's proxy choice for the "env" mode of the network tools.
#include <cstdlib>

#include "base/text.h"
#include "build/network.h"
#include "httpclient/url.h"

namespace tessarune::build {
namespace {

using httpclient::IpAddress;

// The upper-case name is tried first, and a variable set to "" counts as unset. With HTTP_PROXY=""
// and http_proxy="p:3128" the result is "p:3128".
std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

// One NO_PROXY entry against a host (lower case, without brackets) and its port.
bool excludes(std::string entry, const std::string& host, const std::string& port) {
  if (entry == "*") return true;
  // Empty when the host is a name. Names are not looked up, so an address or range entry cannot
  // match them.
  const auto ip = IpAddress::parse(host);
  if (const size_t slash = entry.find('/'); slash != std::string::npos) {
    const auto net = IpAddress::parse(entry.substr(0, slash));
    const auto bits = text::parse_decimal(entry.substr(slash + 1));
    return ip && net && bits && ip->in_prefix(*net, static_cast<int>(*bits));
  }
  const httpclient::HostPort hp = httpclient::split_host_port(entry);
  if (!hp.port.empty() && hp.port != port) return false;
  if (const auto want = IpAddress::parse(hp.host)) return ip && *ip == *want;
  std::string domain = hp.host;
  if (domain.starts_with("*.")) domain.erase(0, 1);
  if (domain.starts_with(".")) return host.ends_with(domain);  // subdomains only
  // The added dot keeps the match on a label boundary: "example.com" covers "a.example.com" but
  // not "badexample.com".
  return host == domain || host.ends_with("." + domain);
}

struct envProxy {
  std::string http, https, noProxy;

  // An empty optional means a direct connection; an error means the URL or the proxy address does
  // not parse.
  Result<std::optional<std::string>> proxyFor(const std::string& url) const {
    auto u = httpclient::parse_url(url);
    if (!u) return fail(u.error());
    const std::string scheme = text::to_lower(u->scheme);
    const std::string* proxy = scheme == "https" ? &https : scheme == "http" ? &http : nullptr;
    if (proxy == nullptr || proxy->empty()) return std::nullopt;
    const httpclient::HostPort hp = httpclient::split_host_port(u->host);
    const std::string host = text::to_lower(hp.host);
    if (httpclient::is_loopback_host(host)) return std::nullopt;
    // The scheme's default port is filled in so that an entry such as "example.com:443" also
    // matches an https URL that names no port.
    const std::string port = !hp.port.empty() ? hp.port : scheme == "https" ? "443" : "80";
    for (const std::string& entry : text::split(noProxy, ",")) {
      const std::string e = text::to_lower(text::trim_space(entry));
      if (!e.empty() && excludes(e, host, port)) return std::nullopt;
    }
    return proxyURL(*proxy);
  }

  static Result<std::optional<std::string>> proxyURL(const std::string& proxy) {
    const std::string full = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    auto p = httpclient::parse_url(full);
    if (!p) return fail(wrapf(p.error(), "invalid proxy address {}", text::quote(proxy)));
    if (p->host.empty()) return failf("invalid proxy address {}: no host", text::quote(proxy));
    return std::optional<std::string>(full);
  }
};

}  // namespace

// The variables are read once, here. Later changes to the environment do not reach the returned
// function, whose copies share one constant record.
httpclient::ProxyFunc proxyFromEnvironment() {
  const auto env = std::make_shared<const envProxy>(envProxy{.http = envAny("HTTP_PROXY", "http_proxy"),
                                                             .https = envAny("HTTPS_PROXY", "https_proxy"),
                                                             .noProxy = envAny("NO_PROXY", "no_proxy")});
  return [env](const std::string& url) { return env->proxyFor(url); };
}

}  // namespace tessarune::build
