// The release feed of the server program: which release is the latest (with a fallback to the
// web page when the hosting service's API is rate-limited), where a release's files are, and the
// version tags they carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/http.h"

namespace tessarune::desktop::release {

inline constexpr std::string_view kDefaultAPIBase = "https://api.github.com";
inline constexpr std::string_view kDefaultWebBase = "https://github.com";
// Owner and name of the repository whose releases the launcher installs.
inline constexpr std::string_view kRepository = "tessarune/tessarune";

struct Asset {
  std::string Name;
  std::string URL;
};

struct Release {
  std::string Tag;  // never empty, and always usable (CheckTag)
  std::vector<Asset> Assets;
};

// The payload of the error of an API answer other than 200 ("release: GitHub answered <code>[: <body>]").
struct StatusError {
  int code = 0;
  std::string body;  // the answer's text (at most 1 MiB read), trimmed
};

// A tag is used in URLs and file names only when it is 1 to 128 letters, digits, ".", "_", "+" or
// "-" and does not begin with "." or "-"; any other fails with "release: the release tag <tag
// quoted> is not usable".
Result<void> CheckTag(std::string_view tag);

struct Client {
  httpclient::HttpClient HTTP;  // default: the default transport, without a time limit
  std::string APIHost;          // "" means kDefaultAPIBase; one trailing "/" is dropped
  std::string WebHost;          // "" means kDefaultWebBase; one trailing "/" is dropped

  // The latest release: <api>/repos/<repo>/releases/latest, or, when that answers 403 or 429 with
  // a text that mentions a rate limit, the tag the web page <web>/<repo>/releases/latest
  // redirects to, asked for through ByTag.
  Result<Release> Latest(const Context& ctx) const;
  // The release of a tag: <api>/repos/<repo>/releases/tags/<tag>. The tag is checked first.
  Result<Release> ByTag(const Context& ctx, const std::string& tag) const;
  // <web>/<repo>/releases/download/<tag>/<asset>
  std::string DownloadURL(std::string_view tag, std::string_view asset) const;

  std::string api() const;
  std::string web() const;
};

// A client whose requests give up after 30 seconds, with the default bases.
Client New();

// "tessarune_<tag>_<goos>_<goarch>" with ".zip" for windows and ".tar.gz" otherwise.
std::string ArchiveFile(std::string_view tag, std::string_view goos, std::string_view goarch);
// The name of the folder inside the archive: ArchiveFile without its extension.
std::string WrapperDir(std::string_view tag, std::string_view goos, std::string_view goarch);

struct Version {
  int Major = 0;
  int Minor = 0;
  int Patch = 0;

  // -1 when this version is older than o, 1 when newer, 0 when equal.
  int Compare(const Version& o) const;
};

// "v1.2.3", "1.2" (1.2.0), " v1 " (1.0.0): blanks around it, one lower-case "v", then one to three
// dot-separated decimal numbers. None for anything else ("v1.2.3-rc1", "1.2.3.4", "V1.2", "").
std::optional<Version> ParseTag(std::string_view tag);

}  // namespace tessarune::desktop::release
