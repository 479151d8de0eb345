// Inside the binary package: downloading one file of a release.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/http.h"

namespace tessarune::desktop::binary {

inline constexpr int kMaxRedirects = 10;

// GETs url into dest (0600), following up to kMaxRedirects redirects but never from https to
// http, all within the client's time limit, and at most max bytes of it: an answer that declares
// more is refused before a byte is written, one that sends more is cut off there. Failures:
// "binary: build the request: ...", "binary: download <url>: ...", "binary: <url> answered <status
// line>", "binary: <url> is larger than <max>", "binary: write <dest>: ..." (the partial file
// removed).
Result<void> download(const Context& ctx, const httpclient::HttpClient& client, const std::string& url,
                      const std::string& dest, uint64_t max);

}  // namespace tessarune::desktop::binary
