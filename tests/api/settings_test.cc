// The settings routes over real HTTP, with the real configuration service on a temporary tree.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "config_tree.h"
#include "spec/write.h"

namespace tessarune::api {
namespace {

using testing::agentFile;
using testing::ApiServer;
using testing::call;
using testing::ConfigTree;
using testing::failure;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the JSON text of a save request. baseRevision is always in it, so a test that wants no
// revision check passes an empty string rather than leaving the key out.
std::string body(std::string_view path, std::string_view content, std::string_view base) {
  return json::encode(json::Ordered{{"path", path}, {"content", content}, {"baseRevision", base}});
}

// The service over the tree and the generation it loaded first, as start-up installs them.
struct Settings : ::testing::Test {
  // Run as the set-up callback of ApiServer. It loads the tree at that moment, so a file that the
  // first generation must contain has to be put before the server is built. The source reads cfg
  // through this on every call, so the fixture must outlive the server, which holds because the
  // tests keep their server as a local.
  void install(Server& api) {
    cfg = tree.load();
    api.SetConfigService(tree.service());
    api.SetConfigSource([this] { return cfg; });
  }
  ConfigTree tree;
  // Set once, by install. A save changes the tree and the service's fingerprint, but not this
  // pointer.
  spec::ConfigPtr cfg;
};

TEST_F(Settings, ManifestAndItemsWithTheirRevisions) {
  ApiServer s([&](Server& api, httpserver::Server&) { install(api); });
  const auto manifest = call(s, "GET", "/v2/settings");
  ASSERT_EQ(manifest.status, 200) << manifest.text;
  EXPECT_EQ(manifest.body["configVersion"], tree.service()->Fingerprint());
  EXPECT_EQ(manifest.body["modelRefs"], json::Ordered({"acme/chat", "acme/mini"}));
  // The match stops before the revision value, which depends on the file's content. The item
  // request below pins one revision exactly.
  EXPECT_THAT(manifest.text, HasSubstr(R"({"path":"agents/main.md","exists":true,"hot":true,"revision":")"));

  const std::string main = tree.read("agents/main.md");
  const auto item = call(s, "GET", "/v2/settings/item?path=agents/main.md");
  ASSERT_EQ(item.status, 200) << item.text;
  // Both sides are compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(item.body.dump(), json::Ordered({{"path", "agents/main.md"},
                                             {"content", main},
                                             {"exists", true},
                                             {"revision", spec::Revision(main)},
                                             {"hot", true}})
                                  .dump());

  const auto missing = call(s, "GET", "/v2/settings/item?path=agents/missing.md");
  ASSERT_EQ(missing.status, 200);
  // A valid path without a file is an answer and not an error: empty content, exists false, and no
  // revision key at all.
  EXPECT_EQ(missing.text, R"({"path":"agents/missing.md","content":"","exists":false,"hot":true})");
  // The server section is readable, though not hot.
  tree.put("server/config.yaml", "log_level: info\n");
  EXPECT_EQ(call(s, "GET", "/v2/settings/item?path=server/config.yaml").body["hot"], false);

  // Each path breaks a different rule: it is empty, climbs out of the tree, names a hidden file,
  // starts with an unknown section, or has the wrong extension for an agent. The client sees one
  // code for all five.
  for (const std::string bad : {"", "../x.md", "agents/.hidden.md", "nowhere/x.yaml", "agents/main.txt"}) {
    const auto refused = call(s, "GET", "/v2/settings/item?path=" + bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body["code"], "config_path_invalid") << bad;
  }
}

TEST_F(Settings, SavesCheckTheRevisionTheyWereBasedOn) {
  ApiServer s([&](Server& api, httpserver::Server&) { install(api); });
  // The base revision is taken from the route and not computed here, so the test walks the same
  // way as a client: read, edit, save with what was read.
  const std::string read = call(s, "GET", "/v2/settings/item?path=agents/helper.md").body["revision"];
  const std::string edited = agentFile("description: Finds things\nmodel: acme/mini");
  const auto saved = call(s, "POST", "/v2/settings/item", body("agents/helper.md", edited, read));
  ASSERT_EQ(saved.status, 200) << saved.text;
  // The answer carries the revision of the new content, so a client can save again without reading
  // first. The expected configVersion is asked for after the save, so the answer must hold the
  // fingerprint as it stands with the new file in place.
  EXPECT_EQ(saved.text, json::encode(json::Ordered{{"path", "agents/helper.md"},
                                                   {"revision", spec::Revision(edited)},
                                                   {"configVersion", tree.service()->Fingerprint()},
                                                   {"applied", true}}));
  EXPECT_EQ(tree.read("agents/helper.md"), edited);
  EXPECT_THAT(tree.service()->Marks(), ::testing::Contains("agents/helper.md"));

  // The old revision is stale now.
  const auto stale = call(s, "PUT", "/v2/settings/item", body("agents/helper.md", "x", read));
  EXPECT_EQ(stale.status, 409);
  // failure() gives the code and the message joined by a colon. The base sent is the revision from
  // before the first save, while the disk now has that of the edited text, and the message names
  // both.
  EXPECT_EQ(failure(stale), "config_write_conflict: agents/helper.md: the file changed on disk (you have " +
                                read + ", disk has " + spec::Revision(edited) +
                                "); reload it before saving, or your edit will be based on a stale version");
  // Sending the same request again would carry the same stale base, so only a reload helps.
  EXPECT_EQ(stale.body["retryable"], false);
  EXPECT_EQ(tree.read("agents/helper.md"), edited);

  // No base revision: no check.
  const std::string again = agentFile("description: Again\nmodel: acme/mini");
  const auto unchecked = call(s, "PUT", "/v2/settings/item", body("agents/helper.md", again, ""));
  EXPECT_EQ(unchecked.status, 200) << unchecked.text;
  EXPECT_EQ(tree.read("agents/helper.md"), again);
}

TEST_F(Settings, RefusalsKeepTheirCodesAndTexts) {
  ApiServer s([&](Server& api, httpserver::Server&) { install(api); });
  // One refused save. The name labels the trace, and the content goes out without a base revision,
  // so no row can end in a write conflict instead of the refusal it is meant for.
  struct Case {
    std::string name, path, content;
    int status;
    std::string code;
  };
  // The 400 rows fail on their path or on a key that files may no longer hold. The 422 rows have a
  // good path, but the tree would not load as before with them: "bogus" is an unknown field, and
  // ghost/model is not among the models the tree declares.
  const std::vector<Case> cases = {
      {"not editable", "server/config.yaml", "log_level: info\n", 400, "config_path_invalid"},
      {"bad path", "agents/../llm/x.yaml", "", 400, "config_path_invalid"},
      {"retired key", "llm/acme.yaml", std::string(testing::kAcme) + "api_key: sk\n", 400,
       "config_key_field_retired"},
      {"does not load", "agents/helper.md", agentFile("model: acme/mini\nbogus: 1"), 422,
       "config_would_break_merge"},
      {"loses an agent", "agents/helper.md", agentFile("model: ghost/model"), 422,
       "config_would_break_merge"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto a = call(s, "POST", "/v2/settings/item", body(tc.path, tc.content, ""));
    EXPECT_EQ(a.status, tc.status) << a.text;
    EXPECT_EQ(a.body["code"], tc.code);
    // The message starts with the path as it was sent, so agents/../llm/x.yaml comes back
    // unresolved.
    EXPECT_THAT(a.body.value("error", ""), StartsWith(tc.path + ": "));
  }
  EXPECT_EQ(
      failure(call(s, "POST", "/v2/settings/item", body("server/config.yaml", "", ""))),
      "config_path_invalid: server/config.yaml: section \"server\" is not editable: it is not hot-reloaded, "
      "so changes would need a restart");
  // The tree starts without this file, so its absence shows that neither refused save above
  // created it.
  EXPECT_FALSE(fs::exists(tree.at("server/config.yaml")));

  // An empty body, JSON of the wrong shape, a path of the wrong type and text that is no JSON all
  // get the same fixed message, without any detail from the parser.
  for (const std::string bad : {"", "[]", "{\"path\": 3}", "not json"}) {
    const auto a = call(s, "POST", "/v2/settings/item", bad);
    EXPECT_EQ(failure(a), "invalid_body: invalid body") << bad;
    EXPECT_EQ(a.status, 400);
  }
}

TEST_F(Settings, WithHotReloadOffASaveIsNotApplied) {
  // This has to be on disk before the server is built, because install loads the tree then.
  tree.put("server/config.yaml", "watch:\n  enabled: false\n");
  ApiServer s([&](Server& api, httpserver::Server&) { install(api); });
  const auto a = call(s, "POST", "/v2/settings/item",
                      body("agents/helper.md", agentFile("description: Later\nmodel: acme/mini"), ""));
  ASSERT_EQ(a.status, 200) << a.text;
  // The save itself succeeds with 200, and only these fields tell the client that the running
  // configuration is still the old one. A save that was applied answers without requiresRestart
  // and note.
  EXPECT_EQ(a.body["applied"], false);
  EXPECT_EQ(a.body["requiresRestart"], true);
  EXPECT_EQ(a.body["note"], "hot reload is disabled; restart tessarune to apply");
}

TEST_F(Settings, DeleteAnswersAnEmptyRevision) {
  ApiServer s([&](Server& api, httpserver::Server&) { install(api); });
  // helper is still a sub-agent of main: it must go from there first.
  const auto referenced = call(s, "DELETE", "/v2/settings/item?path=agents/helper.md");
  EXPECT_EQ(referenced.status, 422) << referenced.text;
  EXPECT_THAT(referenced.body.value("error", ""), HasSubstr("it is still referenced"));

  // No agent names spare, so nothing stands in the way of its removal. It is put after install has
  // loaded cfg, so the delete cannot depend on cfg knowing it.
  tree.put("agents/spare.md", agentFile("model: acme/mini"));
  const auto a = call(s, "DELETE", "/v2/settings/item?path=agents/spare.md");
  ASSERT_EQ(a.status, 200) << a.text;
  // The answer has the same four keys as a save. The revision stays in it, empty, because no
  // content is left to have one.
  EXPECT_EQ(a.text, json::encode(json::Ordered{{"path", "agents/spare.md"},
                                               {"revision", ""},
                                               {"configVersion", tree.service()->Fingerprint()},
                                               {"applied", true}}));
  EXPECT_FALSE(fs::exists(tree.at("agents/spare.md")));

  // A second delete is an error, unlike a read of a missing file, which answers 200.
  EXPECT_EQ(failure(call(s, "DELETE", "/v2/settings/item?path=agents/spare.md")),
            "config_path_invalid: agents/spare.md: the file does not exist");
  EXPECT_EQ(call(s, "DELETE", "/v2/settings/item?path=server/config.yaml").body["code"],
            "config_path_invalid");
}

TEST_F(Settings, ValidationReadsThroughTheReadGateWithLines) {
  ApiServer s([&](Server& api, httpserver::Server&) { install(api); });
  // Sends a path and content without a base revision, which a check that writes nothing has no use
  // for.
  const auto validate = [&](std::string_view path, std::string_view content) {
    return call(s, "POST", "/v2/settings/validate",
                json::encode(json::Ordered{{"path", path}, {"content", content}}));
  };
  // A server file may be checked, though no save may write it.
  const auto server = validate("server/config.yaml", "log_level: debug\n");
  ASSERT_EQ(server.status, 200) << server.text;
  EXPECT_EQ(server.body["ok"], true);
  EXPECT_EQ(server.body["configVersion"], tree.service()->Fingerprint());

  const auto broken = validate("agents/helper.md", "---\nmodel: acme/mini\nbogus: 1\n---\nBody.\n");
  // A faulty file still answers 200, since the check itself worked. The verdict is in ok and
  // issues.
  ASSERT_EQ(broken.status, 200) << broken.text;
  EXPECT_EQ(broken.body["ok"], false);
  // An ASSERT, because the lines below index the first issue.
  ASSERT_FALSE(broken.body["issues"].empty());
  EXPECT_EQ(broken.body["issues"][0]["path"], "agents/helper.md");
  EXPECT_EQ(broken.body["issues"][0]["line"], 3);
  EXPECT_EQ(broken.body["issues"][0]["severity"], "error");

  const auto bad_server = validate("server/config.yaml", "log_level: debug\nbogus: 1\n");
  EXPECT_EQ(bad_server.body["issues"][0]["line"], 2);
  EXPECT_FALSE(fs::exists(tree.at("server/config.yaml")));
  // A path outside the known sections is refused with a code, not reported as an issue of the
  // content.
  EXPECT_EQ(validate("nowhere/x.yaml", "").body["code"], "config_path_invalid");
  EXPECT_EQ(failure(call(s, "POST", "/v2/settings/validate", "{")), "invalid_body: invalid body");
}

TEST(SettingsUnwired, EveryRouteAnswers503) {
  ApiServer s;
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/v2/settings"},
      {"GET", "/v2/settings/item?path=agents/main.md"},
      {"POST", "/v2/settings/item"},
      {"PUT", "/v2/settings/item"},
      {"DELETE", "/v2/settings/item?path=agents/main.md"},
      {"POST", "/v2/settings/validate"}};
  // The same body goes to each route, whatever that route needs, because the answer must not
  // depend on the request when no service is set.
  for (const auto& [method, target] : routes) {
    const auto a = call(s, method, target, "{}");
    EXPECT_EQ(a.status, 503) << method << " " << target;
    EXPECT_EQ(
        a.text,
        R"({"error":"config writing is not wired on this server","code":"config_unavailable","retryable":false})");
  }
}

TEST_F(Settings, APathHoldingNulIsRefusedByEveryRoute) {
  ApiServer s([&](Server& api, httpserver::Server&) { install(api); });
  // The system reads a name up to its NUL: agents/x\0.md would be written as agents/x.
  const std::string nul = std::string("agents/x\0.md", 12);
  // The length is given because a string built from a plain literal would end at the first NUL.
  // Here it is 16 characters for agents/helper.md, one NUL and 3 for the ending, so 20.
  const std::string helper_nul = std::string("agents/helper.md\0.md", 20);
  // The content is a complete agent file, so a refusal can only come from the path.
  const std::string edited = agentFile("description: Written past the gate\nmodel: acme/mini");
  struct Case {
    std::string method, target, body;
  };
  // The query carries the NUL as %00, and the JSON bodies carry it as an escape. Where the part
  // before the NUL is agents/helper.md, a path cut short there would hit a file that exists.
  for (const Case& c : std::vector<Case>{
           {"GET", "/v2/settings/item?path=agents/helper.md%00.md", ""},
           {"POST", "/v2/settings/item", body(nul, edited, "")},
           {"PUT", "/v2/settings/item", body(helper_nul, edited, "")},
           {"DELETE", "/v2/settings/item?path=agents/helper.md%00.md", ""},
           {"POST", "/v2/settings/validate", json::encode(json::Ordered{{"path", nul}, {"content", edited}})},
       }) {
    const auto a = call(s, c.method, c.target, c.body);
    EXPECT_EQ(a.status, 400) << c.method << " " << c.target << ": " << a.text;
    EXPECT_EQ(a.body.value("code", ""), "config_path_invalid") << c.method << " " << c.target;
  }
  // These look at the names as they would be after a cut at the NUL: agents/x must not have
  // appeared, and helper must still hold its first description.
  EXPECT_FALSE(fs::exists(tree.at("agents/x")));
  EXPECT_THAT(tree.read("agents/helper.md"), HasSubstr("Looks things up"));
}

TEST_F(Settings, LinksThatLeaveTheTreeAreFollowedNeitherToReadNorToWrite) {
  ApiServer s([&](Server& api, httpserver::Server&) { install(api); });
  ::tessarune::testing::TempDir outside;
  const std::string secret = outside.write("secret.yaml", "password: hunter2\n");
  // The link has a good name in an editable section, so only where it points can make the path
  // invalid.
  ASSERT_EQ(::symlink(secret.c_str(), tree.at("llm/link.yaml").c_str()), 0);

  const auto read = call(s, "GET", "/v2/settings/item?path=llm/link.yaml");
  EXPECT_EQ(read.status, 400) << read.text;
  EXPECT_EQ(read.body.value("code", ""), "config_path_invalid");
  // The whole answer is searched, so an error message that quotes the file would fail too.
  EXPECT_THAT(read.text, ::testing::Not(HasSubstr("hunter2")));

  // A section folder that is a link: the tree still loads through it, but nothing is written there.
  ::tessarune::testing::TempDir elsewhere;
  elsewhere.write("acme.yaml", std::string(testing::kAcme));
  // The real folder has to go first, since symlink fails when the name is taken.
  ASSERT_TRUE(fs::remove_all(tree.at("llm")));
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), tree.at("llm").c_str()), 0);
  // The file itself is new and no link. The refusal must therefore come from the folder above it,
  // not from the last part of the path.
  const auto write =
      call(s, "PUT", "/v2/settings/item", body("llm/other.yaml", std::string(testing::kAcme), ""));
  EXPECT_EQ(write.status, 400) << write.text;
  EXPECT_EQ(failure(write),
            "config_path_invalid: llm/other.yaml: the path leads out of the config directory");
  // Looked up in the folder behind the link, where a write that followed it would have landed.
  EXPECT_FALSE(fs::exists(elsewhere / "other.yaml"));
  // Reading is refused as well, although acme.yaml does exist behind the link.
  EXPECT_EQ(call(s, "GET", "/v2/settings/item?path=llm/acme.yaml").status, 400);
}

}  // namespace
}  // namespace tessarune::api
