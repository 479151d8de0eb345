/*
 * Answers the requests for the web front end, from a FileSystem through Handler or from a folder
 * on disk through FolderHandler. Handler tries a file first, then the reserved API prefixes, and
 * gives index.html for the rest; FolderHandler has no such fallback and answers 404. Both put the
 * framing headers on HTML.
 */
#include "webui/webui.h"

#include <array>

#include "base/path.h"
#include "base/text.h"
#include "httpserver/server.h"

namespace tessarune::webui {

namespace {

// Keep the array's size equal to the number of entries: a spare element would be an empty prefix,
// which looksLikeAPI matches with every path that starts with "/".
constexpr std::array<std::string_view, 6> kAPIPrefixes = {"/v2",     "/sessions", "/agents",
                                                          "/config", "/health",   "/runtime"};

constexpr std::string_view kNotFoundBody =
    R"({"error":"no such endpoint","code":"not_found","retryable":false})";

constexpr std::string_view kFolderCache = "max-age=1";

void forbidFraming(httpserver::Context& c) {
  c.set_header("X-Frame-Options", "DENY");
  c.set_header("Content-Security-Policy", "frame-ancestors 'none'");
}

// An answer of bytes of the type of name, with the framing headers when that type is HTML.
void answerFile(httpserver::Context& c, std::string_view name, std::string bytes) {
  const std::string type = httpserver::content_type_of(name);
  // A prefix test, because the type may carry a charset after it.
  if (type.starts_with("text/html")) forbidFraming(c);
  c.data(200, type, std::move(bytes));
}

// Paths the API owns: an unregistered one is a missing endpoint, not a page of the application.
bool looksLikeAPI(std::string_view path) {
  for (std::string_view prefix : kAPIPrefixes) {
    // The prefix must end at a path boundary: "/agents" and "/agents/7" match, "/agentsmith" does
    // not and gets the application.
    if (path == prefix ||
        (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/'))
      return true;
  }
  return false;
}

}  // namespace

bool ValidPath(std::string_view name) {
  if (name.empty()) return false;
  for (const auto& element : text::split(name, "/")) {
    // The test for an empty element also refuses "/a", "a//b" and "a/", since each of them splits
    // into a part with nothing in it.
    if (element.empty() || element == "." || element == "..") return false;
  }
  return true;
}

Result<std::string> MemoryFS::ReadFile(std::string_view name) const {
  if (!ValidPath(name)) return failf("webui: invalid path {}", text::quote(name));
  // The map's std::less<> allows a lookup by string_view without building a string.
  auto it = files_.find(name);
  if (it == files_.end()) return failf("webui: {} does not exist", text::quote(name));
  return it->second;
}

bool Available(const FileSystem& fs) {
  return fs.ReadFile("index.html").has_value();
}

Result<httpserver::Handler> Handler(std::shared_ptr<const FileSystem> fs, std::string prefix) {
  // Read before fs is moved into the closure. The handler keeps this copy for the fallback, so a
  // later change of the file shows only when it is asked for by name.
  auto index = fs->ReadFile("index.html");
  if (!index) return fail(wrap("webui: read index.html", index.error()));
  return httpserver::Handler(
      [fs = std::move(fs), prefix = std::move(prefix), index = std::move(*index)](httpserver::Context& c) {
        std::string_view rest = c.path();
        if (!prefix.empty() && rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
        if (rest.starts_with('/')) rest.remove_prefix(1);
        if (!rest.empty() && !rest.ends_with('/')) {
          // A name that cannot be read is not an error here; the request goes on to the API check
          // and then to index.html.
          if (auto bytes = fs->ReadFile(path::clean(rest))) return answerFile(c, rest, std::move(*bytes));
        }
        // Tests the full request path, not the one with the prefix cut off. It runs after the file
        // lookup, so an existing file wins over a reserved prefix.
        if (looksLikeAPI(c.path()))
          return c.data(404, "application/json; charset=utf-8", std::string(kNotFoundBody));
        forbidFraming(c);
        // Status 200 even for an unknown path, because the application's own router decides what
        // the path means.
        c.data(200, "text/html; charset=utf-8", index);
      });
}

httpserver::Handler FolderHandler(std::string dir, std::string index) {
  return [dir = std::move(dir), index = std::move(index)](httpserver::Context& c) {
    // A NUL would end the name the system reads early: "index.html\0.js" is no file of the folder.
    if ((c.method() == "GET" || c.method() == "HEAD") && c.path().find('\0') == std::string::npos &&
        httpserver::serve_file_under(c, dir, index)) {
      c.set_header("Cache-Control", std::string(kFolderCache));
      // The content type is that of the file just served, which may be a folder's index, so it is
      // read from the answer and not worked out from the path.
      if (c.content_type().starts_with("text/html")) forbidFraming(c);
      return;
    }
    c.data(404, "text/plain; charset=utf-8", "404 page not found");
  };
}

}  // namespace tessarune::webui
