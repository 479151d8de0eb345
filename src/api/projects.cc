// The project routes: list, create, rename, reorder, re-root and delete projects of the table.
#include "api/body.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tessarune::api {
namespace {

// The project object shared by the list, create and update answers. Sessions are given only as a
// count.
json::Ordered projectView(const projects::Project& p) {
  return json::Ordered{{"id", p.ID},
                       {"name", p.Name},
                       {"root", p.Root},
                       {"order", p.Order},
                       {"sessionCount", static_cast<int64_t>(p.Sessions.size())}};
}

// A key that is there and not null; a null stands for an absent key.
bool present(const json::Json& body, std::string_view key) {
  const json::Json* v = json::find_key(body, key);
  return v != nullptr && !v->is_null();
}

// The fields of an update request; an empty optional stands for a key that was absent or null.
struct ProjectPatch {
  std::optional<std::string> name, root;
  std::optional<int64_t> order;
};

// Fails when the text is not JSON or a field does not decode. For {"name":"x","root":null} only
// name is set.
Result<ProjectPatch> decodePatch(std::string_view text) {
  const json::Json body = TRY(json::parse(text));
  ProjectPatch patch;
  TRY(json::read_fields(body, "projectPatchBody", [&](json::FieldReader& r) {
    // emplace makes the optional hold a value before the reader fills it, so it must run only for
    // a key that is present; otherwise an absent key would look like an empty name. A name given
    // as "" stays distinct from no name.
    if (present(body, "name")) r.get("name", patch.name.emplace());
    if (present(body, "root")) r.get("root", patch.root.emplace());
    if (present(body, "order")) r.get("order", patch.order.emplace());
  }));
  return patch;
}

void noRegistry(const Server& api, httpserver::Context& c) {
  api.v2Err(c, 503, "the project registry is not wired", "internal", "", "", false, std::nullopt);
}

void invalidBody(const Server& api, httpserver::Context& c, std::string message) {
  api.v2Err(c, 400, std::move(message), "invalid_body", "", "", false, std::nullopt);
}

void projectNotFound(const Server& api, httpserver::Context& c, const Error& err) {
  api.v2Err(c, 404, err.message(), "project_not_found", "", "", false, std::nullopt);
}

}  // namespace

void Server::v2Projects(httpserver::Context& c) {
  // projects_ may be null, so each handler here tests it before anything else.
  if (!projects_) return noRegistry(*this, c);
  auto snap = projects_->Snapshot(c.ctx());
  if (!snap) return v2FailInternal(c, snap.error());
  json::Ordered items = json::Ordered::array();
  for (const projects::Project& p : snap->Projects()) items.push_back(projectView(p));
  // The scope is resolved from the same snapshot as the items, so both describe one state of the
  // table.
  const auto scope = projectScopeOf(*snap);
  // Without a scope the key is still sent, with a null value.
  c.json(200,
         json::Ordered{{"items", std::move(items)}, {"scope", scope ? to_json(*scope) : json::Ordered()}});
}

void Server::v2CreateProject(httpserver::Context& c) {
  if (!projects_) return noRegistry(*this, c);
  std::string name, root;
  if (!readBody(c, "projectBody", [&](json::FieldReader& r) {
        r.get("name", name);
        r.get("root", root);
      })) {
    return invalidBody(*this, c, "invalid body");
  }
  // Trimmed before the emptiness test, so a root of blanks is refused without asking the registry.
  const std::string trimmed(text::trim_space(root));
  if (trimmed.empty()) return invalidBody(*this, c, "the project root must not be empty");
  auto created = projects_->Create(c.ctx(), text::trim_space(name), trimmed);
  if (!created) {
    // A root the registry refuses is the client's error and gives 400 with the registry's message;
    // other failures go out as internal errors.
    if (is(created.error(), projects::ErrInvalidRoot))
      return invalidBody(*this, c, created.error().message());
    return v2FailInternal(c, created.error());
  }
  c.json(201, projectView(*created));
}

void Server::v2UpdateProject(httpserver::Context& c) {
  if (!projects_) return noRegistry(*this, c);
  const std::string id(text::trim_space(c.param("id")));
  if (id.empty()) return invalidBody(*this, c, "the project id must not be empty");
  // The body is decoded before the registry is called, so a malformed patch changes nothing. The
  // decoder's own message is dropped for a fixed text.
  auto patch = decodePatch(c.body());
  if (!patch) return invalidBody(*this, c, "invalid body");
  auto updated = projects_->Update(c.ctx(), id, patch->name, patch->root, patch->order);
  if (!updated) {
    // An unknown id gives 404; other errors of the update are answered as 400 with the registry's
    // message.
    if (is(updated.error(), projects::ErrProjectNotFound)) {
      return projectNotFound(*this, c, updated.error());
    }
    return invalidBody(*this, c, updated.error().message());
  }
  c.json(200, projectView(*updated));
}

void Server::v2DeleteProject(httpserver::Context& c) {
  if (!projects_) return noRegistry(*this, c);
  const std::string id(text::trim_space(c.param("id")));
  if (id.empty()) return invalidBody(*this, c, "the project id must not be empty");
  // An unknown id gives 404 here as well, while other failures are internal errors, since the
  // request carries nothing else that could be wrong.
  if (auto removed = projects_->Delete(c.ctx(), id); !removed) {
    if (is(removed.error(), projects::ErrProjectNotFound)) {
      return projectNotFound(*this, c, removed.error());
    }
    return v2FailInternal(c, removed.error());
  }
  // The project is gone by now, so the answer carries only its trimmed id.
  c.json(200, json::Ordered{{"id", id}});
}

}  // namespace tessarune::api
