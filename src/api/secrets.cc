// The secrets routes: provider keys and MCP server tokens in the keyring, over the secret groups
// that the secret command shares. A change marks the entity's configuration file, so the next turn
// builds with the new key. No answer ever carries a secret's value.
#include "api/body.h"
#include "api/server.h"
#include "base/text.h"
#include "spec/decl/decl.h"
#include "spec/secret_groups.h"

namespace tessarune::api {
namespace {

using Store = std::shared_ptr<spec::SecretStore>;

struct secretTargetArgs {
  const spec::SecretGroup* group;
  std::string name;
};

// The group path parameter; none once 404 has been answered for any other text than llm or mcp.
const spec::SecretGroup* secretGroup(const Server& s, httpserver::Context& c) {
  const spec::SecretGroup* g = spec::FindSecretGroup(text::trim_space(c.param("group")));
  if (g == nullptr)
    s.v2Err(c, 404, "the group must be llm or mcp", "invalid_body", "", "", false, std::nullopt);
  return g;
}

// The group and name path parameters; the name need not be declared.
std::optional<secretTargetArgs> secretTarget(const Server& s, httpserver::Context& c) {
  const spec::SecretGroup* g = secretGroup(s, c);
  if (g == nullptr) return std::nullopt;
  std::string name(text::trim_space(c.param("name")));
  if (!g->ValidName(name)) {
    const bool llm = g->ID == "llm";
    s.v2Err(c, 400,
            fmt::format("the {} name must match {}", llm ? "provider" : "server",
                        llm ? decl::ProviderNamePattern : decl::MCPServerNamePattern),
            "invalid_body", "", "", false, std::nullopt);
    return std::nullopt;
  }
  return secretTargetArgs{g, std::move(name)};
}

// The store; none once 503 has been answered.
Store requireStore(const Server& s, httpserver::Context& c, Store store) {
  if (!store) {
    s.v2Err(c, 503, "the keyring is not available on this machine", "secret_unavailable", "", "", false,
            std::nullopt);
  }
  return store;
}

// Removes one entry; false when the keyring held none.
Result<bool> deleteEntry(const Store& store, const std::string& user) {
  auto gone = store->Delete(user);
  if (gone) return true;
  if (is(gone.error(), spec::ErrSecretNotFound)) return false;
  return fail(gone.error());
}

void refusedDeletion(const Server& s, httpserver::Context& c, const Error& err) {
  s.v2Err(c, 500, "the keyring refused the deletion: " + err.message(), "secret_unavailable", "", "", false,
          std::nullopt);
}

json::Ordered secretItemViewFor(const Store& store, const spec::SecretGroup& g, const std::string& name) {
  const spec::SecretStatus st = spec::StatusFor(store, g.EnvVar(name));
  return json::Ordered{{"name", name},
                       {"stored", st.Stored},
                       {"source", st.KeyringRef},
                       {"effective", st.Effective},
                       {"shadowed", st.Shadowed},
                       {"envVar", st.EnvName}};
}

json::Ordered secretResult(const Store& store, const secretTargetArgs& t) {
  json::Ordered out{{"group", t.group->ID}};
  out.update(secretItemViewFor(store, *t.group, t.name));
  return out;
}

}  // namespace

std::shared_ptr<spec::SecretStore> Server::secretStore() const {
  return cfgSvc_ ? cfgSvc_->SecretStore() : nullptr;
}

void Server::v2Secrets(httpserver::Context& c) {
  const spec::ConfigPtr cfg = requireConfig(c);
  if (!cfg) return;
  const Store store = secretStore();
  json::Ordered groups = json::Ordered::array();
  for (const spec::SecretGroup& g : spec::SecretGroups()) {
    json::Ordered items = json::Ordered::array();
    for (const std::string& name : g.Entities(*cfg)) items.push_back(secretItemViewFor(store, g, name));
    groups.push_back(json::Ordered{{"id", g.ID}, {"label", g.Label}, {"items", std::move(items)}});
  }
  c.json(200, json::Ordered{{"groups", std::move(groups)}});
}

void Server::v2SecretWrite(httpserver::Context& c) {
  const auto t = secretTarget(*this, c);
  if (!t) return;
  std::string value;
  if (!readBody(c, "secretWriteBody", [&](json::FieldReader& r) { r.get("value", value); })) {
    return v2Err(c, 400, "invalid body", "invalid_body", "", "", false, std::nullopt);
  }
  if (text::trim_space(value).empty()) {
    return v2Err(c, 400, "the value is empty", "invalid_body", "", "", false, std::nullopt);
  }
  const Store store = requireStore(*this, c, secretStore());
  if (!store) return;
  // The value as sent: only the emptiness test trims.
  if (auto set = store->Set(t->group->User(t->name), value); !set) {
    return v2Err(c, 500, "the keyring refused the value: " + set.error().message(), "secret_unavailable", "",
                 "", false, std::nullopt);
  }
  cfgSvc_->MarkSecret(t->group->ID, t->name);
  c.json(200, secretResult(store, *t));
}

void Server::v2SecretDelete(httpserver::Context& c) {
  const auto t = secretTarget(*this, c);
  if (!t) return;
  const Store store = requireStore(*this, c, secretStore());
  if (!store) return;
  auto removed = deleteEntry(store, t->group->User(t->name));
  if (!removed) return refusedDeletion(*this, c, removed.error());
  cfgSvc_->MarkSecret(t->group->ID, t->name);
  c.json(200, json::Ordered{{"group", t->group->ID}, {"name", t->name}, {"deleted", *removed ? 1 : 0}});
}

void Server::v2SecretGroupDelete(httpserver::Context& c) {
  const spec::SecretGroup* g = secretGroup(*this, c);
  if (g == nullptr) return;
  const spec::ConfigPtr cfg = requireConfig(c);
  if (!cfg) return;
  const Store store = requireStore(*this, c, secretStore());
  if (!store) return;
  int deleted = 0;
  // Only the declared entities; entries of other names stay.
  for (const std::string& name : g->Entities(*cfg)) {
    auto removed = deleteEntry(store, g->User(name));
    if (!removed) return refusedDeletion(*this, c, removed.error());
    if (!*removed) continue;
    cfgSvc_->MarkSecret(g->ID, name);
    ++deleted;
  }
  c.json(200, json::Ordered{{"group", g->ID}, {"deleted", deleted}});
}

}  // namespace tessarune::api
