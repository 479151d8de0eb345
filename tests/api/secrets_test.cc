// The secrets routes over real HTTP: against a real keyring under a private session bus, without a
// store, and with a keyring that has no bus to reach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_tree.h"
#include "support/fake_secret_store.h"
#include "support/keyring_session.h"

namespace tessarune::api {
namespace {

using testing::ApiServer;
using testing::call;
using testing::ConfigTree;
using ::testing::Contains;
using testing::failure;
using testing::JsonAnswer;
using ::testing::StartsWith;

// Encoding through the JSON library escapes the blanks and quotes of v, so that value(" \t\n") is
// still a body that decodes and reaches the check for an empty value.
std::string value(std::string_view v) {
  return json::encode(json::Ordered{{"value", v}});
}

// Providers acme and deepseek, MCP servers fetch and remote; the service holds store, when given.
struct SecretTree : ConfigTree {
  // The files are written and the store is handed over before load(), so the configuration already
  // declares all four entities. A null store skips SetSecretStore and leaves the service without
  // one.
  explicit SecretTree(std::shared_ptr<spec::SecretStore> store) {
    // With this variable set, the environment would win over the keyring and acme would be
    // reported as shadowed, as deepseek is below.
    env.unset("LLM_ACME_API_KEY");
    put("llm/deepseek.yaml", "type: openai_compat\nbase_url: http://127.0.0.1:1/v1\nmodels:\n  - id: chat\n");
    put("mcps/fetch.yaml", "command: fetch-server\n");
    put("mcps/remote.yaml", "transport: http\nurl: http://127.0.0.1:1/mcp\n");
    if (store) service()->SetSecretStore(std::move(store));
    // Loaded once. Variables that a test sets later still show in the answers, because the list
    // expects them without a new load.
    cfg = load();
  }
  // The source captures this and reads cfg at each call, so the tree must outlive the server. The
  // tests declare the tree first for that reason.
  void install(Server& api) {
    api.SetConfigService(service());
    api.SetConfigSource([this] { return cfg; });
  }
  spec::ConfigPtr cfg;
};

// Every answer of a test, so that none can be found to carry a stored value.
struct Recorder {
  // Held by reference, so the server has to outlive the recorder.
  const ApiServer& s;
  std::vector<std::string> bodies;
  // Only requests sent through the recorder are kept; an answer from a plain call() escapes the
  // check in expectNoneHolds.
  JsonAnswer operator()(std::string_view method, std::string_view target, std::string_view body = "") {
    JsonAnswer a = call(s, method, target, body);
    bodies.push_back(a.text);
    return a;
  }
  // Searches the raw JSON text, so the secret must be given without characters that JSON escapes.
  // Leaving out the blanks around "sk-stored-deepseek" finds the padded value too.
  void expectNoneHolds(std::string_view secret) const {
    for (const std::string& b : bodies) EXPECT_EQ(b.find(secret), std::string::npos) << b;
  }
};

// What the API says of one entity: source names the keyring entry, if one is stored, and effective
// names where the value in use comes from. Both are "keyring:llm:acme" for a stored key without a
// variable. When a variable wins over a stored key, they differ and shadowed is true.
json::Ordered item(std::string name, bool stored, std::string source, std::string effective, bool shadowed,
                   std::string env) {
  return json::Ordered{{"name", std::move(name)},     {"stored", stored},
                       {"source", std::move(source)}, {"effective", std::move(effective)},
                       {"shadowed", shadowed},        {"envVar", std::move(env)}};
}

TEST(SecretsKeyring, StoreListShadowAndDelete) {
  // When this gives false, the test ends here and checks nothing itself.
  if (!tessarune::testing::InPrivateKeyring()) return;
  SecretTree tree(spec::NewKeyringStore());
  ApiServer s([&](Server& api, httpserver::Server&) { tree.install(api); });
  Recorder req{s};

  const auto stored = req("PUT", "/v2/secrets/llm/acme", value("sk-stored-acme"));
  ASSERT_EQ(stored.status, 200) << stored.text;
  json::Ordered want{{"group", "llm"}};
  // A PUT answers with the same fields as the entity's entry in the list, with the group added.
  want.update(item("acme", true, "keyring:llm:acme", "keyring:llm:acme", false, "LLM_ACME_API_KEY"));
  EXPECT_EQ(stored.body, want);
  EXPECT_THAT(tree.service()->DrainMarks(), Contains("llm/acme.yaml"));
  // A second store object reads the value back, which shows that it reached the keyring and not
  // just the memory of the service's store.
  EXPECT_EQ(spec::NewKeyringStore()->Get("llm:acme").value_or(""), "sk-stored-acme");

  // The environment wins over a stored key, also when it names a file.
  tree.env.set("LLM_DEEPSEEK_API_KEY", "sk-env-deepseek");
  const auto shadowed = req("PUT", "/v2/secrets/llm/deepseek", value("  sk-stored-deepseek "));
  ASSERT_EQ(shadowed.status, 200) << shadowed.text;
  EXPECT_EQ(shadowed.body["shadowed"], true);
  EXPECT_EQ(shadowed.body["effective"], "env:LLM_DEEPSEEK_API_KEY");
  // The value is kept with its blanks. They count only when nothing else is left, which is refused
  // as an empty value.
  EXPECT_EQ(spec::NewKeyringStore()->Get("llm:deepseek").value_or(""), "  sk-stored-deepseek ");
  // The "@file:" prefix makes the effective source "file:" and the path. The answer may show the
  // path but not the token inside.
  const std::string token_file = tree.dir.write("fetch.token", "tok-from-file\n");
  tree.env.set("MCP_FETCH_TOKEN", "@file:" + token_file);
  // A name the configuration does not declare may be stored too.
  ASSERT_EQ(req("PUT", "/v2/secrets/mcp/undeclared", value("tok-undeclared")).status, 200);

  // The list follows the configuration: "undeclared" is in the keyring by now and still has no
  // entry under mcp.
  const auto listed = req("GET", "/v2/secrets");
  ASSERT_EQ(listed.status, 200) << listed.text;
  const json::Ordered groups = json::Ordered::array(
      {{{"id", "llm"},
        {"label", "Providers"},
        {"items",
         {item("acme", true, "keyring:llm:acme", "keyring:llm:acme", false, "LLM_ACME_API_KEY"),
          item("deepseek", true, "keyring:llm:deepseek", "env:LLM_DEEPSEEK_API_KEY", true,
               "LLM_DEEPSEEK_API_KEY")}}},
       {{"id", "mcp"},
        {"label", "MCP servers"},
        {"items",
         {item("fetch", false, "", "file:" + token_file, false, "MCP_FETCH_TOKEN"),
          item("remote", false, "", "none", false, "MCP_REMOTE_TOKEN")}}}});
  EXPECT_EQ(listed.body["groups"], groups);

  // One entry, twice: the second finds nothing to delete and still marks the file.
  EXPECT_EQ(req("DELETE", "/v2/secrets/llm/acme").text, R"({"group":"llm","name":"acme","deleted":1})");
  // Takes away the marks so far, so that the one found after the second deletion can only come
  // from it.
  tree.service()->DrainMarks();
  EXPECT_EQ(req("DELETE", "/v2/secrets/llm/acme").text, R"({"group":"llm","name":"acme","deleted":0})");
  EXPECT_THAT(tree.service()->DrainMarks(), Contains("llm/acme.yaml"));

  // A whole group: only the declared entities go.
  ASSERT_EQ(req("PUT", "/v2/secrets/mcp/remote", value("tok-remote")).status, 200);
  // Drops the mark that the PUT has just left, because the group's marks are compared exactly
  // below.
  tree.service()->DrainMarks();
  // The count is of entries removed: remote had one, fetch had none. Only remote is marked,
  // whereas the deletion of a single entity marks its file even when nothing was stored.
  EXPECT_EQ(req("DELETE", "/v2/secrets/mcp").text, R"({"group":"mcp","deleted":1})");
  EXPECT_EQ(tree.service()->DrainMarks(), std::vector<std::string>{"mcps/remote.yaml"});
  EXPECT_EQ(spec::NewKeyringStore()->Get("mcp:undeclared").value_or(""), "tok-undeclared");
  // acme went earlier, so deepseek is the one entry left to delete.
  EXPECT_EQ(req("DELETE", "/v2/secrets/llm").text, R"({"group":"llm","deleted":1})");

  for (const char* secret : {"sk-stored-acme", "sk-stored-deepseek", "sk-env-deepseek", "tok-from-file",
                             "tok-undeclared", "tok-remote"}) {
    req.expectNoneHolds(secret);
  }
}

// The fake store stands in for the keyring, so these checks need no session bus.
TEST(Secrets, TargetsAndValuesAreChecked) {
  SecretTree tree(std::make_shared<::tessarune::testing::FakeSecretStore>());
  ApiServer s([&](Server& api, httpserver::Server&) { tree.install(api); });
  // Runs of lower-case letters and digits, joined by single underscores: "a__b" fails because no
  // letter or digit stands between the two underscores, "my-key" because of its hyphen.
  const std::string provider_rule = "invalid_body: the provider name must match ^[a-z0-9]+(_[a-z0-9]+)*$";
  const std::string server_rule = "invalid_body: the server name must match ^[a-z0-9]+(_[a-z0-9]+)*$";
  struct Case {
    std::string method, target, body;
    int status;
    std::string failure;
  };
  // A wrong group answers 404, a wrong name or value 400. Of the bodies, "{}" decodes and counts
  // as an empty value, while a number or no body at all is an invalid body.
  const std::vector<Case> cases = {
      {"PUT", "/v2/secrets/llm/Acme", value("v"), 400, provider_rule},
      {"PUT", "/v2/secrets/llm/my-key", value("v"), 400, provider_rule},
      {"DELETE", "/v2/secrets/llm/a__b", "", 400, provider_rule},
      {"PUT", "/v2/secrets/mcp/Fetch", value("v"), 400, server_rule},
      {"PUT", "/v2/secrets/foo/acme", value("v"), 404, "invalid_body: the group must be llm or mcp"},
      {"PUT", "/v2/secrets/LLM/acme", value("v"), 404, "invalid_body: the group must be llm or mcp"},
      {"DELETE", "/v2/secrets/foo/acme", "", 404, "invalid_body: the group must be llm or mcp"},
      {"DELETE", "/v2/secrets/foo", "", 404, "invalid_body: the group must be llm or mcp"},
      {"PUT", "/v2/secrets/llm/acme", value(" \t\n"), 400, "invalid_body: the value is empty"},
      {"PUT", "/v2/secrets/llm/acme", "{}", 400, "invalid_body: the value is empty"},
      {"PUT", "/v2/secrets/llm/acme", R"({"value": 7})", 400, "invalid_body: invalid body"},
      {"PUT", "/v2/secrets/llm/acme", "", 400, "invalid_body: invalid body"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target + " " + tc.body);
    const auto a = call(s, tc.method, tc.target, tc.body);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(failure(a), tc.failure);
  }
  // No refusal may mark a file. This has to come before the request below, which succeeds.
  EXPECT_TRUE(tree.service()->Marks().empty());
  // Blanks around the parameters are trimmed.
  EXPECT_EQ(call(s, "PUT", "/v2/secrets/%20llm/acme%20", value("v")).body["name"], "acme");
}

TEST(Secrets, WithoutAStoreOrAConfiguration) {
  SecretTree tree(nullptr);
  ApiServer s([&](Server& api, httpserver::Server&) { tree.install(api); });
  // Compared as whole text, so the order of the keys is checked too.
  const std::string unavailable =
      R"({"error":"the keyring is not available on this machine","code":"secret_unavailable","retryable":false})";
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"PUT", "/v2/secrets/llm/acme"},
                                                        {"DELETE", "/v2/secrets/llm/acme"},
                                                        {"DELETE", "/v2/secrets/llm"}}) {
    const auto a = call(s, method, target, method == "PUT" ? value("v") : "");
    EXPECT_EQ(a.status, 503) << target;
    EXPECT_EQ(a.text, unavailable) << target;
  }
  // The list still shows the entities, none of them stored.
  const auto listed = call(s, "GET", "/v2/secrets");
  ASSERT_EQ(listed.status, 200);
  // Reading needs no store: acme is listed as not stored, with "none" in effect.
  EXPECT_EQ(listed.body["groups"][0]["items"][0], item("acme", false, "", "none", false, "LLM_ACME_API_KEY"));

  // The group is checked before the configuration.
  spec::ConfigPtr none;
  // Shares the service that has no store, but its source gives a null configuration. The lambda
  // refers to none, which therefore has to outlive this server.
  ApiServer loading([&](Server& api, httpserver::Server&) {
    api.SetConfigService(tree.service());
    api.SetConfigSource([&] { return none; });
  });
  EXPECT_EQ(call(loading, "DELETE", "/v2/secrets/foo").status, 404);
  // The configuration is checked before the store, or the missing store would have answered with
  // secret_unavailable here.
  EXPECT_EQ(failure(call(loading, "DELETE", "/v2/secrets/llm")),
            "config_unavailable: config is not loaded yet");
  EXPECT_EQ(call(loading, "GET", "/v2/secrets").status, 503);
}

TEST(Secrets, AKeyringWithoutABusRefusesWithItsReason) {
  // Here a store is set, so the request gets as far as the keyring and fails there: 500 with the
  // store's reason, where a service without a store answers 503. The code is the same in both.
  SecretTree tree(spec::NewKeyringStore());
  tree.env.unset("DBUS_SESSION_BUS_ADDRESS");
  ApiServer s([&](Server& api, httpserver::Server&) { tree.install(api); });
  const auto set = call(s, "PUT", "/v2/secrets/llm/acme", value("sk-nowhere"));
  EXPECT_EQ(set.status, 500);
  EXPECT_EQ(set.body["code"], "secret_unavailable");
  EXPECT_THAT(set.body.value("error", ""),
              StartsWith("the keyring refused the value: the keyring is not available"));
  EXPECT_EQ(set.text.find("sk-nowhere"), std::string::npos);
  for (const std::string target : {"/v2/secrets/llm/acme", "/v2/secrets/llm"}) {
    const auto gone = call(s, "DELETE", target);
    EXPECT_EQ(gone.status, 500) << target;
    EXPECT_THAT(gone.body.value("error", ""),
                StartsWith("the keyring refused the deletion: the keyring is not available"));
  }
  // A failed write or deletion changed nothing, so no file may be marked for it.
  EXPECT_TRUE(tree.service()->Marks().empty());
  // The failures are logged with their reason, never with the value.
  const auto logged = s.logs->with_message("[api] request failed");
  // One refused PUT and two refused DELETEs, logged in the order of the requests, so the first
  // record is the PUT's.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_THAT(::tessarune::testing::attr_text(logged[0], "detail"),
              StartsWith("the keyring refused the value: the keyring is not available"));
  for (const auto& r : logged) {
    EXPECT_EQ(::tessarune::testing::attr_text(r, "detail").find("sk-nowhere"), std::string::npos);
  }
}

}  // namespace
}  // namespace tessarune::api
