/*
 * Asks GitHub for releases of the server program and turns the answers into checked Release
 * values. Latest and ByTag both go through fetch, which sends the request, reads a bounded answer,
 * checks the status, decodes the JSON and checks the tag. When Latest meets a rate limit, it takes
 * the tag from the web page's redirect and passes it to ByTag. Errors keep their status code and
 * text in a StatusError, which is how the rate limit is recognised.
 */
#include <optional>

#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "desktop/release/release.h"
#include "httpclient/url.h"

namespace tessarune::desktop::release {
namespace {

constexpr size_t kMaxAnswerBytes = size_t{1} << 20;
constexpr std::string_view kUserAgent = "tessarune-desktop";
constexpr std::string_view kTagMarker = "/releases/tag/";

// Drops one trailing slash so that the callers' "{}/..." formats do not double it: "host/" gives
// "host", while "host//" keeps one.
std::string base_or(std::string_view given, std::string_view fallback) {
  if (given.empty()) return std::string(fallback);
  if (given.ends_with('/')) given.remove_suffix(1);
  return std::string(given);
}

Result<httpclient::Request> get_request(const Context& ctx, const std::string& url, bool api) {
  // The parsed result is thrown away; parsing serves to report a malformed base, such as a bad
  // APIHost, before anything is sent.
  if (auto parsed = httpclient::parse_url(url); !parsed)
    return fail(wrap("release: build the request", parsed.error()));
  httpclient::Request req;
  req.ctx = ctx;
  req.url = url;
  if (api) req.headers.emplace_back("Accept", "application/vnd.github+json");
  req.headers.emplace_back("User-Agent", std::string(kUserAgent));
  return req;
}

// Up to the limit; the rest of the answer is never read.
Result<std::string> read_limited(httpclient::Body& body) {
  std::string out;
  while (out.size() < kMaxAnswerBytes) {
    std::string piece = TRY(body.read());
    if (piece.empty()) break;
    // Clips the last piece to the room left: with 1,048,570 bytes held, a piece of 10 adds 6 and
    // the loop ends. A JSON answer cut this way normally fails to parse.
    out.append(piece, 0, kMaxAnswerBytes - out.size());
  }
  return out;
}

Error status_error(int code, std::string body) {
  // The message is formatted before body is moved into the payload below; the other order would
  // lose the text.
  std::string message = body.empty() ? fmt::format("release: GitHub answered {}", code)
                                     : fmt::format("release: GitHub answered {}: {}", code, body);
  return Error::typed(StatusError{.code = code, .body = std::move(body)}, std::move(message));
}

Result<Release> decode_release(const std::string& text) {
  const json::Json doc = TRY(json::parse(text));
  Release rel;
  TRY(json::read_fields(doc, "release", [&](json::FieldReader& r) {
    // The tag may still be empty after decoding; fetch refuses such a release.
    r.get("tag_name", rel.Tag);
    r.array("assets", [&](const json::Json& item, std::string_view where) -> Result<void> {
      Asset asset;
      TRY(json::read_fields(item, where, [&](json::FieldReader& a) {
        a.get("name", asset.Name);
        a.get("browser_download_url", asset.URL);
      }));
      rel.Assets.push_back(std::move(asset));
      return ok();
    });
  }));
  return rel;
}

// The tag a latest-release page redirects to: what follows the last "/releases/tag/" in the
// Location, without one trailing "/". None when that is empty or still holds a "/".
std::optional<std::string> tag_from_location(std::string_view location) {
  // A location ending in "/releases/tag/v1.2.3/" gives "v1.2.3"; one ending in "/releases/tag/a/b"
  // gives none, because a slash is left inside.
  const size_t at = location.rfind(kTagMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view tag = location.substr(at + kTagMarker.size());
  if (tag.ends_with('/')) tag.remove_suffix(1);
  if (tag.empty() || tag.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(tag);
}

bool rate_limited(const Error& err) {
  // Errors from sending or reading carry no StatusError, so they give a null pointer here and
  // count as not rate-limited. The text is checked as well because 403 is also the answer to other
  // refusals; lower-casing lets "API rate limit exceeded" match.
  const auto* status = as<StatusError>(err);
  return status != nullptr && (status->code == 403 || status->code == 429) &&
         text::contains(text::to_lower(status->body), "rate limit");
}

}  // namespace

std::string Client::api() const {
  return base_or(APIHost, kDefaultAPIBase);
}

std::string Client::web() const {
  return base_or(WebHost, kDefaultWebBase);
}

std::string Client::DownloadURL(std::string_view tag, std::string_view asset) const {
  // The tag and asset go into the path as they are, without escaping, so the tag should have
  // passed CheckTag first.
  return fmt::format("{}/{}/releases/download/{}/{}", web(), kRepository, tag, asset);
}

namespace {

Result<Release> fetch(const Client& c, const Context& ctx, const std::string& url) {
  httpclient::Request req = TRY(get_request(ctx, url, /*api=*/true));
  auto resp = c.HTTP.send(std::move(req));
  if (!resp) return fail(wrapf(resp.error(), "release: ask GitHub about {}", url));
  auto answer = read_limited(*resp->body);
  if (!answer) return fail(wrapf(answer.error(), "release: read the answer from {}", url));
  // Judged after the body is read, so that the error can carry GitHub's explanation, which
  // rate_limited searches.
  if (resp->status != 200) return fail(status_error(resp->status, std::string(text::trim_space(*answer))));
  auto rel = decode_release(*answer);
  if (!rel) return fail(wrapf(rel.error(), "release: read the answer from {}", url));
  if (rel->Tag.empty()) return failf("release: the release at {} has no tag", url);
  // The tag comes from the answer and is later used in URLs and file names, so it is held to the
  // same rule as one given by a caller.
  TRY(CheckTag(rel->Tag));
  return rel;
}

// Asks the web page, which is not rate-limited as the API is; the client follows no redirect, so
// the first answer is the one read.
Result<Release> latest_by_redirect(const Client& c, const Context& ctx) {
  const std::string url = fmt::format("{}/{}/releases/latest", c.web(), kRepository);
  httpclient::Request req = TRY(get_request(ctx, url, /*api=*/false));
  auto resp = c.HTTP.send(std::move(req));
  if (!resp) return fail(wrap("release: ask GitHub for the latest release", resp.error()));
  // Other answers, a 200 included, are refused: the tag is read from the Location of a redirect,
  // not from a page.
  if (resp->status != 301 && resp->status != 302) {
    return failf("release: the latest release page answered {}",
                 httpclient::status_line(resp->status, resp->reason));
  }
  // A missing Location becomes an empty string, which holds no marker and so ends in the error
  // below.
  const auto tag = tag_from_location(httpclient::header_value(resp->headers, "Location").value_or(""));
  if (!tag) return failf("release: the latest release page did not say which release it is");
  // ByTag checks the tag before it enters a URL and fetches the assets, which the redirect does
  // not give.
  return c.ByTag(ctx, *tag);
}

}  // namespace

Result<Release> Client::Latest(const Context& ctx) const {
  auto rel = fetch(*this, ctx, fmt::format("{}/repos/{}/releases/latest", api(), kRepository));
  // Other failures, such as a 404 or a broken connection, are returned as they are.
  if (!rel && rate_limited(rel.error())) return latest_by_redirect(*this, ctx);
  return rel;
}

Result<Release> Client::ByTag(const Context& ctx, const std::string& tag) const {
  // Checked before the URL is built, so a tag with "/" or "?" cannot change which address is
  // asked.
  TRY(CheckTag(tag));
  return fetch(*this, ctx, fmt::format("{}/repos/{}/releases/tags/{}", api(), kRepository, tag));
}

Client New() {
  return Client{.HTTP = {.transport = httpclient::default_transport(), .timeout = std::chrono::seconds(30)}};
}

}  // namespace tessarune::desktop::release
