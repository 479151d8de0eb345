/*
 * Converts and compares IP addresses, tells whether a host names this machine, and resolves names
 * with getaddrinfo. IpAddress keeps its bytes in network order, which lets the prefix test and the
 * number conversions work from bytes[0] onwards. The system resolver gives each look-up a detached
 * thread and waits for its signal or the context's end; both sides own the job through a
 * shared_ptr, so either may leave first.
 */
#include "httpclient/dial.h"
#include "base/workers.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/sync.h"

namespace tessarune::httpclient {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string lower;
  for (const char ch : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  // inet_aton reads every numeric form a resolver does, but stops quietly at a blank.
  if (lower.empty() || lower.find_first_of(" \t\r\n\v\f") != std::string::npos) return false;
  // inet_pton in IpAddress::parse rejects short forms, hence inet_aton: 127.1 is read as
  // 0x7f000001, whose top byte is 127. Any other number it can read is settled here as not
  // loopback.
  if (in_addr v4{}; inet_aton(lower.c_str(), &v4) != 0) return (ntohl(v4.s_addr) >> 24) == 127;
  const auto v6 = IpAddress::parse(lower.substr(0, lower.find('%')));  // a zone does not matter
  if (!v6 || v6->v4) return false;
  if (*v6 == *IpAddress::parse("::1")) return true;
  static const IpAddress kMapped = *IpAddress::parse("::ffff:0.0.0.0");
  // In a mapped address the first 96 bits are the fixed prefix and bytes 12 to 15 hold the IPv4
  // address, so byte 12 is its first number.
  return v6->in_prefix(kMapped, 96) && v6->bytes[12] == 127;
}

IpAddress IpAddress::from_v4(uint32_t host_order) {
  IpAddress a;
  a.v4 = true;
  // The top eight bits come first: 0x7f000001 is shifted by 24, 16, 8 and 0 to give 127, 0, 0, 1.
  // v4_value reverses this.
  for (int i = 0; i < 4; ++i) a.bytes[i] = static_cast<uint8_t>(host_order >> (24 - 8 * i));
  return a;
}

uint32_t IpAddress::v4_value() const {
  if (!v4) return 0;
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

bool IpAddress::in_prefix(const IpAddress& net, int bits) const {
  // The range check keeps the loop inside the address. Zero bits match every address of the same
  // family.
  if (v4 != net.v4 || bits < 0 || bits > (v4 ? 32 : 128)) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // For 20 bits, two bytes are compared whole, then 4 bits remain and 0xff << 4, cut to a byte,
    // gives the mask 0xf0.
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

std::string IpAddress::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

namespace {

std::vector<IpAddress> addresses_of(const addrinfo* list) {
  std::vector<IpAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    IpAddress a;
    if (ai->ai_family == AF_INET) {
      a.v4 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // Repeats are dropped but the first occurrence keeps its place, so the system's order of
    // preference survives.
    if (std::ranges::find(out, a) == out.end()) out.push_back(a);
  }
  return out;
}

Result<std::vector<IpAddress>> lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type getaddrinfo lists an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    // EAI_SYSTEM means the real cause is in errno.
    return failf("{}", rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  }
  std::vector<IpAddress> out = addresses_of(list);
  freeaddrinfo(list);
  return out;
}

class SystemResolver final : public Resolver {
 public:
  Result<std::vector<IpAddress>> resolve(const Context& ctx, const std::string& host) const override {
    if (ctx.done()) return fail(context_error(ctx));
    // getaddrinfo cannot be interrupted: it runs on a thread of its own, which the caller may leave.
    struct Lookup {
      std::mutex mu;
      std::optional<Result<std::vector<IpAddress>>> result;
      Signal done;
    };
    auto job = std::make_shared<Lookup>();
    // job and host are captured by value because the thread may outlive this call and the caller's
    // string.
    workers::Thread([job, host] {
      auto r = lookup(host);
      {
        std::lock_guard lock(job->mu);
        job->result = std::move(r);
      }
      // Closed only after the result is stored, so a caller whose wait succeeds finds it set.
      job->done.close();
    }).detach();
    if (!job->done.wait(ctx)) return fail(context_error(ctx));
    std::lock_guard lock(job->mu);
    return std::move(*job->result);
  }
};

}  // namespace

std::shared_ptr<const Resolver> system_resolver() {
  static const auto r = std::make_shared<const SystemResolver>();
  return r;
}

}  // namespace tessarune::httpclient
