#include "desktop/binary/download.h"

#include "base/text.h"
#include "desktop/binary/files.h"
#include "httpclient/url.h"

namespace tessarune::desktop::binary {
namespace {

std::string scheme_of(std::string_view url) {
  auto u = httpclient::parse_url(url);
  return u ? text::to_lower(u->scheme) : std::string();
}

// The answer at the end of the redirects that start at url.
Result<httpclient::Response> follow(const Context& ctx, const httpclient::HttpClient& client,
                                    std::string url) {
  for (int hops = 0;; ++hops) {
    httpclient::Request req;
    req.ctx = ctx;
    req.url = url;
    req.headers.emplace_back("User-Agent", "tessarune-desktop");
    httpclient::Response resp = TRY(client.send(std::move(req)));
    const auto location = httpclient::header_value(resp.headers, "Location");
    if (!httpclient::is_redirect(resp.status) || !location || location->empty()) return resp;
    if (hops == kMaxRedirects) return failf("stopped after {} redirects", kMaxRedirects);
    std::string next = TRY(httpclient::resolve_reference(url, *location));
    // A download that began encrypted stays encrypted: a hop to plain http could swap the file.
    if (scheme_of(url) == "https" && scheme_of(next) != "https") {
      return failf("refused the redirect from https to {}", text::quote(next));
    }
    url = std::move(next);
  }
}

Result<void> fetch_into(const Context& ctx, const httpclient::HttpClient& client, const std::string& url,
                        const std::string& dest) {
  auto resp = follow(ctx, client, url);
  if (!resp) return fail(wrapf(resp.error(), "binary: download {}", url));
  if (resp->status != 200) {
    return failf("binary: {} answered {}", url, httpclient::status_line(resp->status, resp->reason));
  }
  auto written = writeFile(dest, 0600, [&body = *resp->body] { return body.read(); });
  if (!written) return fail(wrapf(written.error().cause, "binary: write {}", dest));
  return ok();
}

}  // namespace

Result<void> download(const Context& ctx, const httpclient::HttpClient& client, const std::string& url,
                      const std::string& dest) {
  if (auto u = httpclient::parse_url(url); !u) return fail(wrap("binary: build the request", u.error()));
  // The time limit covers the whole download, every hop and the body.
  const auto [bounded, cancel] =
      client.timeout > Duration::zero() ? with_timeout(ctx, client.timeout) : with_cancel(ctx);
  auto done = fetch_into(bounded, client, url, dest);
  cancel();
  return done;
}

}  // namespace tessarune::desktop::binary
