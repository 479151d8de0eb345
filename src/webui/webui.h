// The front end's fallback: the compiled single-page application served for every request that no
// route takes.
//
// For any method: a file of the front end's file system named by the request path (the prefix and
// one leading "/" cut off) is answered with its bytes and the type of its extension; else a path
// under a reserved API prefix ("/v2", "/sessions", "/agents", "/config", "/health", "/runtime",
// the prefix itself or followed by "/") gets the fixed JSON 404; else index.html, which the handler
// read once when it was made, so client-side routes resolve.
//
// Every HTML answer, index.html asked for by name included, carries "X-Frame-Options: DENY" and
// "Content-Security-Policy: frame-ancestors 'none'": no other site may frame the page and the
// approvals on it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpserver/context.h"

namespace tessarune::webui {

// A read-only tree of files named by slash-separated paths relative to its root.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The bytes of the file; an error for a name that is not a valid path, a folder or a missing file.
  virtual Result<std::string> ReadFile(std::string_view name) const = 0;
};

// Whether name is a valid path of a FileSystem: not empty, not rooted, no empty, "." or ".."
// element, no trailing "/".
bool ValidPath(std::string_view name);

// Files held in memory, as the program compiles the built front end in.
class MemoryFS final : public FileSystem {
 public:
  explicit MemoryFS(std::map<std::string, std::string, std::less<>> files) : files_(std::move(files)) {}
  Result<std::string> ReadFile(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// The fallback handler over fs, whose files are served below prefix ("" for "/"). Fails, making
// no handler, when fs has no readable index.html.
Result<httpserver::Handler> Handler(std::shared_ptr<const FileSystem> fs, std::string prefix);

// Whether fs holds index.html.
bool Available(const FileSystem& fs);

// A folder on disk served at "/" (the front end of frontend_mode "dir"): for GET and HEAD, the
// regular file the request path names inside dir (links followed only while they stay inside), a
// folder by its index file, as a file answer (a single Range is honoured), with
// "Cache-Control: max-age=1" and the framing headers on HTML; any other request gets the plain 404
// "404 page not found".
httpserver::Handler FolderHandler(std::string dir, std::string index = "index.html");

}  // namespace tessarune::webui
