// The HTTP transport chain: a request, a response whose body is read as it arrives, and transports
// that send one request each. Layers (the request log) wrap a transport; the client adds the overall
// time limit. The curl transport honours the request's Context: cancellation and deadline end a
// transfer at once, also while its body is being read. A caller that stops reading a body and drops
// it ends that transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "httpclient/dial.h"

namespace tessarune::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value under name, compared case-insensitively.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);
// Replaces every value under name with one.
void set_header(Headers& headers, std::string name, std::string value);

// The wait a Retry-After value asks for, counted from now: delay-seconds, or an HTTP date in any
// of its three forms (a date already past asks for no wait); nullopt for anything else.
std::optional<Duration> retry_after(std::string_view value, Time now);

// A body read once, front to back, by one thread at a time.
class Body {
 public:
  virtual ~Body() = default;
  // The next piece; an empty text at the end.
  virtual Result<std::string> read() = 0;
};
using BodyPtr = std::unique_ptr<Body>;

BodyPtr memory_body(std::string bytes);
Result<std::string> read_all(Body& body);

struct Request {
  Context ctx;  // ends the transfer, body reading included
  std::string method = "GET";
  std::string url;
  Headers headers;
  BodyPtr body;                       // none: no body (a POST still sends an empty one)
  int64_t content_length = -1;        // negative: not known
  std::function<BodyPtr()> get_body;  // a fresh copy, for bodies that can be sent again
};

// A request with an in-memory body that can be sent again.
Request make_request(Context ctx, std::string method, std::string url, std::string body);

struct Response {
  int status = 0;
  std::string reason;  // the status line's reason phrase ("" over HTTP/2)
  Headers headers;
  BodyPtr body;  // never none
};

// The reason phrase of a status code ("Not Found"), or "" for a code without one.
std::string_view status_text(int status);
// 301, 302, 303, 307 and 308: the answers that send the client on to their Location.
bool is_redirect(int status);
// "404 Not Found": the code and the reason phrase given, else the standard one, else the code alone.
std::string status_line(int status, std::string_view reason);

// The payload of a failed transfer that got no HTTP answer (connection, name resolution, TLS).
struct TransportError {
  int code = 0;  // the transport's own code
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request; returns once the response's status and headers are in.
  virtual Result<Response> round_trip(Request req) const = 0;
};

// The proxy of a request's URL, or none for a direct connection.
using ProxyFunc = std::function<Result<std::optional<std::string>>(const std::string& url)>;

struct Proxy {
  enum class Mode { environment, none, url, per_request };
  Mode mode = Mode::environment;
  std::string url;      // for Mode::url: http, https, socks5 or socks5h, used for every host
  ProxyFunc proxy_for;  // for Mode::per_request; its error is the request's error
};

enum class Connections {
  per_request,  // each request opens and closes its own connection
  shared,       // connections, name look-ups and TLS sessions are kept and shared by every transport
                // made with this mode, so requests to one server reuse its connection
  pooled,       // connections and TLS sessions are kept in a pool of this transport's own, which no
                // other transport's requests ever use
};

// The pool of Connections::pooled.
struct Pool {
  int max_idle = 0;          // idle connections kept; 0: curl's default
  Duration idle_timeout{0};  // an idle connection older than this is not reused; 0: curl's default
};

struct TransportOptions {
  Proxy proxy;
  Connections connections = Connections::per_request;
  Pool pool;
  Dialer dialer;
  // How long a request that carries "Expect: 100-continue" waits before sending its body anyway;
  // 0: curl's default. Without that header no request waits.
  Duration expect_continue_timeout{0};
};

// Sends over libcurl. Redirects are not followed.
std::shared_ptr<const Transport> curl_transport(TransportOptions options);
std::shared_ptr<const Transport> curl_transport(Proxy proxy = {},
                                                Connections connections = Connections::per_request);
// The process's curl transport: proxies from the environment, connections kept and shared
// (Connections::shared), so a client's next request to its server reuses the connection.
std::shared_ptr<const Transport> default_transport();

// A transport and an overall time limit. Copies share the transport.
struct HttpClient {
  std::shared_ptr<const Transport> transport;  // none: default_transport()
  Duration timeout{0};                         // the whole exchange, body included; 0: none

  Result<Response> send(Request req) const;
};

}  // namespace tessarune::httpclient
