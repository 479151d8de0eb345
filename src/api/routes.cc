// The route table under /v2: each route's method, path, handler and body, in registration order.
#include "api/server.h"

namespace tessarune::api {

namespace {

// One row of the table. The method and path are views of string literals, which live as long as
// the program.
struct Route {
  std::string_view method;
  std::string_view path;
  // A pointer to a member function, not yet tied to a server; registerV2Routes supplies the
  // object.
  void (Server::*handler)(httpserver::Context&);
  // Rows that leave this out take a JSON body; a route with other body limits must name its kind,
  // as the file upload does.
  Server::Body body = Server::Body::json;
};

}  // namespace

// Hands the rows to h_ one by one. The registered handlers keep a plain pointer to this server, so
// it must outlive their last call and must not move after registration.
void Server::registerV2Routes() {
  // Static because the rows hold nothing that belongs to one server: the table is built on the
  // first call and shared by later ones. A path may appear in several rows with different methods,
  // and two rows may share a handler, as POST and PUT of a settings item do.
  static const Route routes[] = {
      {"POST", "/v2/sessions", &Server::v2CreateSession},
      {"GET", "/v2/sessions", &Server::v2ListSessions},
      {"GET", "/v2/sessions/:id", &Server::v2GetSession},
      {"PATCH", "/v2/sessions/:id", &Server::v2RenameSession},
      {"PATCH", "/v2/sessions/:id/agent", &Server::v2SwitchAgent},
      {"PATCH", "/v2/sessions/:id/authorization", &Server::v2SetAuthorization},
      {"DELETE", "/v2/sessions/:id", &Server::v2DeleteSession},
      {"GET", "/v2/sessions/:id/messages", &Server::v2Messages},
      {"POST", "/v2/sessions/:id/abort", &Server::v2Abort},
      {"POST", "/v2/sessions/:id/compact", &Server::v2Compact},
      {"GET", "/v2/sessions/:id/runs", &Server::v2SessionRuns},
      {"GET", "/v2/sessions/:id/runs/:runId", &Server::v2SessionRun},
      {"GET", "/v2/sessions/:id/operations", &Server::v2Operations},
      {"GET", "/v2/sessions/:id/events", &Server::v2SessionEvents},
      {"POST", "/v2/sessions/:id/files", &Server::v2UploadFiles, Body::upload},
      {"GET", "/v2/sessions/:id/files", &Server::v2ListFiles},
      {"GET", "/v2/sessions/:id/files/raw", &Server::v2RawFile},
      {"DELETE", "/v2/sessions/:id/files", &Server::v2DeleteFile},
      {"GET", "/v2/project/files", &Server::v2ProjectFiles},
      {"GET", "/v2/commands", &Server::v2Commands},
      {"GET", "/v2/projects", &Server::v2Projects},
      {"POST", "/v2/projects", &Server::v2CreateProject},
      {"PATCH", "/v2/projects/:id", &Server::v2UpdateProject},
      {"DELETE", "/v2/projects/:id", &Server::v2DeleteProject},
      {"GET", "/v2/health", &Server::v2Health},
      {"GET", "/v2/agents", &Server::v2Agents},
      {"GET", "/v2/agents/:agentId", &Server::v2AgentDetail},
      {"GET", "/v2/skills", &Server::v2Skills},
      {"GET", "/v2/mcps", &Server::v2MCPServers},
      {"GET", "/v2/config", &Server::v2Config},
      {"GET", "/v2/runtime", &Server::v2Runtime},
      {"GET", "/v2/settings", &Server::v2SettingsManifest},
      {"GET", "/v2/settings/item", &Server::v2SettingsItem},
      {"POST", "/v2/settings/item", &Server::v2SettingsSave},
      {"PUT", "/v2/settings/item", &Server::v2SettingsSave},
      {"DELETE", "/v2/settings/item", &Server::v2SettingsDelete},
      {"POST", "/v2/settings/validate", &Server::v2SettingsValidate},
      {"GET", "/v2/secrets", &Server::v2Secrets},
      {"PUT", "/v2/secrets/:group/:name", &Server::v2SecretWrite},
      {"DELETE", "/v2/secrets/:group/:name", &Server::v2SecretDelete},
      {"DELETE", "/v2/secrets/:group", &Server::v2SecretGroupDelete},
      {"POST", "/v2/fs/pick-directory", &Server::v2PickDirectory},
      {"POST", "/v2/run", &Server::v2Run},
  };
  // Adding a route takes only a new row, as long as its handler has the common signature.
  for (const Route& r : routes) {
    // The lambda copies the member pointer out of the row and calls it on this server. JSON rows
    // get default route options; other kinds get theirs from bodyLimits.
    h_->handle(
        std::string(r.method), std::string(r.path),
        [this, handler = r.handler](httpserver::Context& c) { (this->*handler)(c); },
        r.body == Body::json ? httpserver::RouteOptions{} : bodyLimits(r.body));
  }
}

}  // namespace tessarune::api
