// The request guard that every request passes first: no page of another site or local port, and
// no host name a rebinding attack could point here, may drive the agent.
//
// Reject, in order:
//  - The Host header's host must be a loopback name when the server listens on loopback only;
//    otherwise an IP literal, a loopback name, or this machine's host name (also with ".local").
//    Else 403 forbidden_host.
//  - POST, PUT, PATCH and DELETE (exactly so spelled) must come from this site, else 403
//    forbidden_origin: "Sec-Fetch-Site: cross-site" never does; no Origin does (tools send
//    none); an Origin that does not parse, or has no host (as "null"), does not; otherwise the
//    Origin's host must equal the Host header's (case-insensitively; two loopback names are
//    equal) and so must its port, a missing port being the Origin scheme's default on both sides.
#pragma once

#include <string>
#include <string_view>

#include "api/errors.h"
#include "httpserver/context.h"

namespace tessarune::api {

class Guard {
 public:
  // machine_name: this machine's host name; the default reads it with gethostname.
  explicit Guard(bool loopback_only, std::string machine_name = localHostName());

  struct Rejection {
    int status = 0;  // 0 lets the request through
    errBody body;
  };
  Rejection Reject(const httpserver::Context& c) const;

  bool loopbackOnly() const { return loopbackOnly_; }

  static std::string localHostName();

 private:
  bool allowedHost(std::string_view host) const;
  bool sameSite(const httpserver::Context& c) const;

  bool loopbackOnly_;
  std::string machineName_;
};

Guard NewGuard(bool loopback_only);

// The host part of a Host header or listen address, without IPv6 brackets.
std::string hostName(std::string_view text);
// "localhost" in any letter case, or an IP literal in the loopback range (127.0.0.0/8, ::1 and the
// IPv4-mapped forms of 127.x.y.z); never shortened forms such as 127.1.
bool loopbackName(std::string_view host);
// Whether a listen address (or Host header) names a loopback host.
bool LoopbackOnly(std::string_view listen_addr);
// Whether a connection's remote address ("host", "host:port", "[v6]:port") is this machine: a
// loopback or unspecified IP address (IPv4-mapped forms included). A name is never local.
bool localCaller(std::string_view remote_addr);

}  // namespace tessarune::api
