// How a transport opens its connections: IP addresses, the resolver that turns a host name into
// them, and the address rule that may refuse one before it is dialled.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tessarune::httpclient {

// An IPv4 or IPv6 address. IPv4 addresses are kept as they are, never in their mapped IPv6 form.
struct IpAddress {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first four

  // "192.0.2.1", "2001:db8::1"; none for anything else (names, brackets, zones).
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress from_v4(uint32_t host_order);
  std::string str() const;
  // IPv4: the address as a number in host order; 0 for IPv6.
  uint32_t v4_value() const;
  // Whether the first bits of this address equal those of net, of the same family.
  bool in_prefix(const IpAddress& net, int bits) const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Whether a URL's host names this machine, in any spelling a resolver reads: "localhost" and its
// subdomains (any case, a trailing dot), 127.0.0.0/8 in the numeric forms of inet_aton (2130706433,
// 0x7f000001, 0177.0.0.1, 127.1), ::1, and IPv4-mapped IPv6 of a loopback address; with or without
// brackets.
bool is_loopback_host(std::string_view host);

// Turns a host name into the addresses to try, in the order to try them.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::vector<IpAddress>> resolve(const Context& ctx, const std::string& host) const = 0;
};

// The system's resolver (getaddrinfo: hosts file, DNS), IPv4 and IPv6 in its order. A look-up that
// outlives ctx is left to finish on its own thread; the caller gets ctx's error at once.
std::shared_ptr<const Resolver> system_resolver();

// Whether a connection to address:port may be opened for a request to host; the error is the
// refusal, and becomes the request's error when no address is left to try.
using AddressRule = std::function<Result<void>(std::string_view host, const IpAddress& address, int port)>;

struct Dialer {
  Duration connect_timeout{0};  // TCP and TLS set-up; 0: the transport's default
  Duration keep_alive{0};       // TCP keep-alive probe period; 0: no probes
  // Resolves the hosts of requests sent without a proxy; none: the transport resolves them itself.
  // A failure is "resolve %q: <cause>", no address at all "resolve %q: no address".
  std::shared_ptr<const Resolver> resolver;
  AddressRule rule;  // applied to every connection the transport opens; none: every address
};

}  // namespace tessarune::httpclient
