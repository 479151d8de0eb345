#include "webtools/fetch.h"

#include "base/text.h"
#include "httpclient/url.h"

namespace tessarune::webtools {
namespace {

// Scheme, host and port, the port written out: http://a and http://A:80/ are one origin.
std::string origin_of(std::string_view url) {
  auto u = httpclient::parse_url(url);
  if (!u) return {};
  const std::string scheme = text::to_lower(u->scheme);
  const httpclient::HostPort hp = httpclient::split_host_port(u->host);
  const std::string port = !hp.port.empty() ? hp.port : scheme == "https" ? "443" : "80";
  return scheme + "://" + text::to_lower(hp.host) + ":" + port;
}

// The request that continues at next after an answer of status.
void redirect(Fetch& req, int status, std::string next) {
  if (status == 303 || ((status == 301 || status == 302) && req.method == "POST")) {
    if (req.method != "HEAD") req.method = "GET";
    req.body.reset();
    std::erase_if(req.headers, [](const auto& h) {
      return text::equal_fold(h.first, "Content-Type") || text::equal_fold(h.first, "Content-Length");
    });
  }
  // What was configured for one origin is not handed to another: a key in any header, and the
  // body. A change of scheme is a change of origin, so https never hands them on to http.
  if (!same_origin(next, req.url)) {
    req.headers.clear();
    req.body.reset();
  }
  req.url = std::move(next);
}

Result<void> read_limited(httpclient::Body& body, size_t max, Fetched& out) {
  while (true) {
    std::string piece = TRY(body.read());
    if (piece.empty()) return ok();
    if (out.body.size() + piece.size() > max) {
      out.body.append(piece, 0, max - out.body.size());
      out.cut = true;
      return ok();  // the caller drops the body, which ends the transfer
    }
    out.body += piece;
  }
}

}  // namespace

bool same_origin(std::string_view a, std::string_view b) {
  const std::string origin = origin_of(a);
  return !origin.empty() && origin == origin_of(b);
}

std::string status_line(const Fetched& f) {
  return httpclient::status_line(f.status, f.reason);
}

Result<void> check_web_url(std::string_view url) {
  auto u = httpclient::parse_url(url);
  const std::string scheme = u ? text::to_lower(u->scheme) : std::string();
  if (!u || (scheme != "http" && scheme != "https") || u->host.empty()) {
    return failf("{} is not an http or https URL", text::quote(url));
  }
  return ok();
}

Result<Fetched> fetch(const Context& ctx, const httpclient::HttpClient& client, Fetch req,
                      FetchLimits limits) {
  TRY(check_web_url(req.url));
  for (int hops = 0;; ++hops) {
    httpclient::Request r;
    if (req.body) {
      r = httpclient::make_request(ctx, req.method, req.url, *req.body);
    } else {
      r.ctx = ctx;
      r.method = req.method;
      r.url = req.url;
    }
    r.headers = req.every_hop;
    r.headers.insert(r.headers.end(), req.headers.begin(), req.headers.end());
    httpclient::Response resp = TRY(client.send(std::move(r)));
    const auto location = httpclient::header_value(resp.headers, "Location");
    if (httpclient::is_redirect(resp.status) && location && !location->empty()) {
      if (hops == limits.max_redirects) return failf("stopped after {} redirects", limits.max_redirects);
      std::string next = TRY(httpclient::resolve_reference(req.url, *location));
      TRY(check_web_url(next));
      redirect(req, resp.status, std::move(next));
      continue;
    }
    Fetched out{.status = resp.status, .reason = resp.reason, .url = req.url};
    TRY(read_limited(*resp.body, limits.max_body_bytes, out));
    return out;
  }
}

}  // namespace tessarune::webtools
