// An API server over a real session store with one session, and real multipart uploads to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api_server.h"
#include "base/json.h"
#include "storage/filestore/filestore.h"
#include "support/temp_dir.h"

namespace tessarune::api::testing {

// One section of a form body. With an empty filename, type is not used either: multipart writes
// the Content-Type line only together with a filename.
struct Part {
  std::string field;
  std::string filename;  // empty: a plain field
  std::string content;
  std::string type = "application/octet-stream";
};

inline constexpr std::string_view kBoundary = "TessaruneBoundary7MA4YWxk";

// Each part becomes a delimiter line, its headers, an empty line and the content; the final
// delimiter carries two more dashes. An empty list gives just that closing line. Field and
// filename go in unescaped, so a quote in them would end the header value early.
inline std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: " + p.type;
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

// Members are built in declaration order and destroyed in reverse: the store needs dir, the
// session needs the store, and server goes first at the end, while the directory still exists.
// Reordering the fields breaks the constructor.
class WorkspaceServer {
 public:
  explicit WorkspaceServer(const std::function<void(Server&, httpserver::Server&)>& setup = {})
      : sm(filestore::NewFileManager(dir / "sessions").value()),
        session(sm->Create(Context(), "main").value()),
        server(setup, sm) {}

  // The suffix is appended as given, so it brings its own slash or question mark and must already
  // be escaped.
  std::string files_path(std::string_view suffix = "") const {
    return "/v2/sessions/" + session->ID() + "/files" + std::string(suffix);
  }
  std::string ws() const { return session->Workspace(); }

  ::tessarune::testing::RawAnswer upload(const std::vector<Part>& parts) const {
    return server.raw("POST", files_path(), server.host(),
                      "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n",
                      multipart(parts));
  }
  ::tessarune::testing::RawAnswer get(const std::string& target) const {
    return server.raw("GET", target, server.host());
  }
  ::tessarune::testing::RawAnswer del(const std::string& target) const {
    return server.raw("DELETE", target, server.host());
  }
  // The JSON body of an answer.
  static json::Json body(const ::tessarune::testing::RawAnswer& a) {
    // Text that does not parse fails the test without stopping it; the caller then gets a default
    // Json.
    auto v = json::parse(a.body);
    EXPECT_TRUE(v.has_value()) << a.body;
    return v.value_or(json::Json());
  }
  std::vector<storage::Operation> operations() const {
    return session->Operations()->List(Context()).value();
  }

  ::tessarune::testing::TempDir dir;
  std::shared_ptr<filestore::FileManager> sm;
  std::shared_ptr<storage::Session> session;
  ApiServer server;
};

// The query value of a path, escaped for a URL.
inline std::string escaped(std::string_view s) {
  std::string out;
  // The byte is unsigned because isalnum is undefined for negative values. A space becomes %20; a
  // slash stays, so whole paths can be passed.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '/') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

}  // namespace tessarune::api::testing
