#include "desktop/binary/download.h"

#include <optional>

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

// The length an answer declares; nullopt without a readable one.
std::optional<uint64_t> declared_length(const httpclient::Headers& headers) {
  const auto value = httpclient::header_value(headers, "Content-Length");
  if (!value) return std::nullopt;
  const auto n = text::parse_decimal(*value);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

Result<void> fetch_into(const Context& ctx, const httpclient::HttpClient& client, const std::string& url,
                        const std::string& dest, uint64_t max) {
  auto resp = follow(ctx, client, url);
  if (!resp) return fail(wrapf(resp.error(), "binary: download {}", url));
  if (resp->status != 200) {
    return failf("binary: {} answered {}", url, httpclient::status_line(resp->status, resp->reason));
  }
  auto too_large = [&] { return failf("binary: {} is larger than {}", url, bound_text(max)); };
  // Refused before a byte is written; a length that is missing or wrong is caught while reading.
  if (const auto length = declared_length(resp->headers); length && *length > max) return too_large();
  uint64_t left = max;
  auto written = writeFile(dest, 0600, bounded([&body = *resp->body] { return body.read(); }, left));
  if (!written && is(written.error().cause, ErrOverBound)) return too_large();
  if (!written) return fail(wrapf(written.error().cause, "binary: write {}", dest));
  return ok();
}

}  // namespace

Result<void> download(const Context& ctx, const httpclient::HttpClient& client, const std::string& url,
                      const std::string& dest, uint64_t max) {
  if (auto u = httpclient::parse_url(url); !u) return fail(wrap("binary: build the request", u.error()));
  // The time limit covers the whole download, every hop and the body.
  const auto [bounded, cancel] =
      client.timeout > Duration::zero() ? with_timeout(ctx, client.timeout) : with_cancel(ctx);
  auto done = fetch_into(bounded, client, url, dest, max);
  cancel();
  return done;
}

}  // namespace tessarune::desktop::binary
