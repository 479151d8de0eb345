// The configuration tools that read and check, over real trees on disk and the tools of a real
// builder snapshot: the provider's place and tools, the marker refusals, how arguments are read,
// config_get (files, limits, the overview), config_validate, config_template and config_notices.
#include "build/config_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "build/config_gate.h"
#include "config_tree.h"
#include "spec/diagnostics.h"
#include "spec/write.h"

namespace tessarune::build {
namespace {

using testing::agentFile;
using testing::ConfigTree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs the configuration tools of a published snapshot by name. call gives the raw result, answer
// the parsed JSON and refusal the error text, while disk reads a file back to show what a tool did
// or left alone. Files put before publish() are part of the running tree; those put after it exist
// on disk alone.
class ConfigTools : public ConfigTree {};

// An agent file of exactly size bytes.
std::string agentFileOfSize(size_t size) {
  // The front matter is 25 bytes and the closing newline one, so a size of 2048 takes 2022 filler
  // letters. A size below 26 would wrap the unsigned subtraction.
  const std::string front = "---\nmodel: acme/chat\n---\n";
  return front + std::string(size - front.size() - 1, 'x') + "\n";
}

TEST_F(ConfigTools, ProviderComesFirstWithSixToolsAndNoneWithoutAServiceOrTree) {
  publish();
  auto heavy = snap->heavyDepsOf(Context());
  ASSERT_TRUE(heavy);
  std::vector<std::string> first;
  // The second bound keeps a shorter list from being read past its end; the comparison below then
  // fails and shows which tools are there.
  for (size_t i = 0; i < 6 && i < (*heavy)->tools.size(); ++i) {
    first.push_back((*heavy)->tools[i]->info(Context())->name);
  }
  EXPECT_THAT(first, ElementsAre("config_get", "config_validate", "config_template", "config_notices",
                                 "config_tier", "config_write"));

  const configToolProvider provider;
  EXPECT_EQ(provider.ID(), "config");
  EXPECT_FALSE(provider.Optional());
  // One environment lacks the service and the other the tree. Either way the result is a success
  // with an empty list, not an error, so a build can go on without these tools.
  for (const toolEnv& env : {toolEnv{.cfg = snap->cfg}, toolEnv{.svc = tree.svc}}) {
    auto none = provider.Provide(Context(), env);
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());
  }

  // What the model reads: config_write requires its path and content; config_notices takes nothing.
  const auto write = tools["config_write"]->info(Context()).value();
  EXPECT_EQ(write.params["required"], nlohmann::json::array({"path", "content"}));
  EXPECT_EQ(write.params["properties"]["append"]["type"], "boolean");
  EXPECT_EQ(write.params["properties"]["baseRevision"]["description"],
            "the revision config_get returned; omit to overwrite whatever is there");
  // A tool without arguments has null parameters, not an empty schema.
  EXPECT_TRUE(tools["config_notices"]->info(Context()).value().params.is_null());
  EXPECT_THAT(tools["config_get"]->info(Context()).value().desc,
              HasSubstr("★ With impact: true, answer the other question instead"));
}

TEST_F(ConfigTools, MarkedArgumentsRunNothingWhateverTheTool) {
  publish();
  const std::string truncated =
      ": this call was cut off by the model's token limit, so its arguments are incomplete and nothing was "
      "done — send less in one call";
  const std::string malformed =
      ": this call's arguments did not arrive as one complete JSON object, so nothing was done — send it "
      "again, and send less in one call";
  // Kept to compare at the end: config_write is among the tools run below, and its arguments would
  // overwrite this file if the marker were not seen first.
  const std::string before = disk("agents/main.md");
  for (const auto& [name, tool] : tools) {
    SCOPED_TRACE(name);
    // Path and content are complete and usable here, so the marker alone is what stops the call.
    EXPECT_EQ(refusal(name, R"({"path":"agents/main.md","content":"x","__malformed_arguments":true})"),
              name + malformed);
    // With both markers present the token limit is the reason given, whichever tool is called.
    EXPECT_EQ(refusal(name, R"({"__truncated_by_token_limit":true,"__malformed_arguments":true})"),
              name + truncated);
  }
  EXPECT_EQ(disk("agents/main.md"), before);

  // Only the exact marker text counts: with a blank after the colon the call runs.
  const auto spaced = answer("config_get", R"({"path":"agents/main.md", "__malformed_arguments": true})");
  EXPECT_EQ(spaced["content"], before);
}

TEST_F(ConfigTools, ArgumentsAreReadCaseBlindAndUnknownKeysIgnored) {
  publish();
  // "Path" is taken for path, and the unknown "colour" neither fails the call nor changes its
  // answer.
  EXPECT_EQ(answer("config_get", R"({"Path":"agents/main.md","colour":"blue"})")["path"], "agents/main.md");
  // An empty argument text is the overview, as {} is.
  EXPECT_EQ(answer("config_get", ""), answer("config_get", "{}"));
  // A value of the wrong type is refused, not converted, and the message names the tool, the
  // argument and both types.
  EXPECT_EQ(refusal("config_get", R"({"impact":"yes"})"),
            "config_get: json: cannot read arguments.impact: want a boolean, got string");
  EXPECT_THAT(refusal("config_tier", "[1]"),
              HasSubstr("config_tier: json: cannot read arguments from an array"));
  // Cut-off JSON without a marker still ends in an error under the tool's name. The parser's own
  // wording is left open.
  EXPECT_THAT(refusal("config_write", "{"), ::testing::StartsWith("config_write: "));
}

TEST_F(ConfigTools, GetHandsBackAFileUpToTheLimitExactly) {
  // The two sizes lie on either side of the default limit: 65536 bytes are handed back and 65537
  // are refused whole, not shortened.
  tree.put("agents/big.md", agentFileOfSize(65536));
  tree.put("agents/bigger.md", agentFileOfSize(65537));
  publish();
  const auto big = answer("config_get", R"({"path":"agents/big.md"})");
  EXPECT_EQ(big["content"], disk("agents/big.md"));
  EXPECT_EQ(big["revision"], spec::Revision(disk("agents/big.md")));
  EXPECT_EQ(refusal("config_get", R"({"path":"agents/bigger.md"})"),
            "agents/bigger.md is 65537 bytes; this tool hands back at most 65536. Edit it in the settings "
            "editor, or read the part you need with read_file");

  tree.put("tools/config.yaml", "max_read_bytes: 2048\n");
  tree.put("agents/small.md", agentFileOfSize(2048));
  tree.put("agents/over.md", agentFileOfSize(2049));
  // Publishes again so that the tools run with the limit of 2048 that was just written.
  publish();
  EXPECT_EQ(answer("config_get", R"({"path":"agents/small.md"})")["content"], disk("agents/small.md"));
  EXPECT_THAT(refusal("config_get", R"({"path":"agents/over.md"})"),
              HasSubstr("agents/over.md is 2049 bytes; this tool hands back at most 2048."));
  // The same file was handed back in full above, so the lower setting is what refuses it now.
  EXPECT_THAT(refusal("config_get", R"({"path":"agents/big.md"})"), HasSubstr("at most 2048."));
}

TEST_F(ConfigTools, GetOfAMissingFileIsAnAnswerWhileTheGateRefusesIt) {
  publish();
  // Takes the raw text, since the indentation and the order of the keys are part of what is
  // checked. A missing file has no revision key, and its content is empty.
  auto text = call("config_get", R"({"path":"agents/ghost.md"})");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "{\n"
            "  \"path\": \"agents/ghost.md\",\n"
            "  \"exists\": false,\n"
            "  \"hot\": true,\n"
            "  \"content\": \"\",\n"
            "  \"source\": \"disk\"\n"
            "}");
  // The gate turns the same path into an error, so a caller cannot mistake a missing file for an
  // empty one.
  auto gated = newConfigGate(tree.svc)->ReadConfig(tree.at("agents/ghost.md"));
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().message(), "failed to read file: agents/ghost.md does not exist");
}

TEST_F(ConfigTools, GetRefusesWhatTheReadGateRefuses) {
  publish();
  // A path that climbs out, an absolute one, an unknown section, and a section's directory without
  // a file in it.
  for (const std::string path : {"../outside.md", "/etc/passwd", "secrets/key.md", "agents"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(refusal("config_get", json::encode(json::Json{{"path", path}})),
              spec::ValidateReadPath(path).error().message());
  }
}

TEST_F(ConfigTools, GetOfServerSettingsIsNotHotAndMarkdownComesBackEscaped) {
  tree.put("server/config.yaml", "listen_addr: 127.0.0.1:9999\n");
  tree.put("agents/main.md", agentFile("model: acme/chat", "Answer in <b>bold</b> & be brief."));
  publish();
  const auto server = answer("config_get", R"({"path":"server/config.yaml"})");
  // The file can be read like the others, but a change to it does not take effect while running.
  EXPECT_EQ(server["hot"], false);
  EXPECT_EQ(server["exists"], true);
  // A file that exists has its revision between hot and content, where the answer for a missing
  // file has no such key.
  EXPECT_THAT(keys(server), ElementsAre("path", "exists", "hot", "revision", "content", "source"));

  auto text = call("config_get", R"({"path":"agents/main.md"})");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr(R"(Answer in \u003cb\u003ebold\u003c/b\u003e \u0026 be brief.)"));
  // None of the three characters may be left bare in the raw text. Parsing it below gives back the
  // exact file, so the escaping loses nothing.
  EXPECT_EQ(text->find_first_of("<>&"), std::string::npos);
  EXPECT_EQ(json::parse(*text).value()["content"], disk("agents/main.md"));
}

TEST_F(ConfigTools, OverviewSumsUpSectionsFilesAndTheRunningTree) {
  tree.put("server/config.yaml", "listen_addr: 127.0.0.1:9999\n");
  tree.put("tools/http.yaml", "methods: [get, post]\n");
  tree.put("mcps/srv.yaml", "command: srv\n");
  tree.put("agents/b.md", agentFile("model: acme/mini"));
  publish();
  // Written after the publish so that the disk moves ahead of the running tree and the two
  // versions have to differ.
  tree.put("agents/b.md", agentFile("model: acme/mini", "Changed on disk only."));

  const auto o = answer("config_get");
  EXPECT_THAT(keys(o), ElementsAre("runningVersion", "diskVersion", "categories", "items", "effective"));
  EXPECT_EQ(o["runningVersion"], snap->cfg->Version);
  EXPECT_EQ(o["diskVersion"], tree.svc->Fingerprint());
  EXPECT_NE(o["runningVersion"], o["diskVersion"]);

  // Built from the section list itself, so a section added there needs no change here.
  json::Ordered categories = json::Ordered::array();
  for (const spec::Category& c : spec::Categories()) {
    categories.push_back({{"id", c.Dir}, {"editable", c.Editable}, {"hot", c.Hot()}});
  }
  EXPECT_EQ(o["categories"], categories);

  std::vector<std::string> paths;
  for (const auto& item : o["items"]) {
    EXPECT_THAT(keys(item), ElementsAre("path", "hot", "revision"));
    // The revisions are those of the files on disk, so the one for b already belongs to the
    // changed text.
    EXPECT_EQ(item["revision"], spec::Revision(disk(item["path"].get<std::string>())));
    paths.push_back(item["path"]);
  }
  // Files follow the order of the sections and are sorted by name within one, which is why llm
  // comes before agents and b.md before main.md.
  EXPECT_THAT(paths, ElementsAre("llm/acme.yaml", "agents/b.md", "agents/main.md", "server/config.yaml",
                                 "tools/http.yaml", "mcps/srv.yaml"));

  // This part describes the running tree. The methods get and post of tools/http.yaml show up as
  // request_get and request_post.
  EXPECT_EQ(o["effective"], json::parse_ordered(R"({
    "defaultAgent": "main", "agents": ["b", "main"], "models": ["acme/chat", "acme/embed", "acme/mini"],
    "providerTools": ["request_get", "request_post"], "mcps": ["srv"], "listen": "127.0.0.1:9999",
    "watch": true})")
                                .value());
}

TEST_F(ConfigTools, ValidateChecksAContentOrTheTreeWithoutWriting) {
  tree.put("agents/main.md", agentFile("model: acme/chat\ntools: [config_get]"));
  publish();
  const std::string before = disk("agents/main.md");

  const auto broken =
      answer("config_validate", R"({"path":"agents/main.md","content":"---\nmodel: [\n---\n"})");
  // Broken content is a normal answer with ok set to false, not a tool error, so the caller gets
  // the issues to work with.
  EXPECT_THAT(keys(broken), ElementsAre("ok", "issues", "configVersion", "source"));
  EXPECT_EQ(broken["ok"], false);
  ASSERT_FALSE(broken["issues"].empty());
  EXPECT_EQ(broken["issues"][0]["path"], "agents/main.md");
  // The line must be a real position in the content; zero would point nowhere.
  EXPECT_GT(broken["issues"][0]["line"].get<int>(), 0);
  EXPECT_EQ(broken["source"], "disk");
  EXPECT_EQ(disk("agents/main.md"), before);

  // A path without content is an empty file at that path.
  json::Ordered empty;
  // The expected answer is the service's own diagnosis with the source added at the end, so the
  // tool may add nothing else.
  spec::to_json(empty, tree.svc->Diagnostics("agents/extra.md", "").value());
  empty["source"] = "disk";
  EXPECT_EQ(answer("config_validate", R"({"path":"agents/extra.md"})"), empty);
  // Checking a path that does not exist yet must not create the file.
  EXPECT_FALSE(fs::exists(tree.at("agents/extra.md")));

  json::Ordered whole;
  spec::to_json(whole, tree.svc->Check());
  whole["source"] = "disk";
  // Content without a path has no file to belong to, so it is ignored and the tree on disk is
  // checked as a whole.
  EXPECT_EQ(answer("config_validate", R"({"content":"ignored"})"), whole);

  // config_get reads this file, but validation goes by the stricter rule for paths, which refuses
  // it.
  EXPECT_EQ(refusal("config_validate", R"({"path":"server/config.yaml","content":"x: 1\n"})"),
            spec::ValidatePath("server/config.yaml").error().message());
}

TEST_F(ConfigTools, TemplateAnswersForAPathASectionOrTheListOfSections) {
  publish();
  const auto refs = snap->cfg->ModelRefs();
  // With both given, the path decides: the answer has no section key, and the section "tools"
  // leaves no trace in it.
  const auto one = answer("config_template", R"({"path":"agents/researcher.md","section":"tools"})");
  EXPECT_THAT(keys(one), ElementsAre("path", "content"));
  EXPECT_EQ(one["content"], spec::TemplateFor("agents/researcher.md", refs).value());
  // The model references of the running tree go into the template, so it names a model that exists
  // here.
  EXPECT_THAT(one["content"].get<std::string>(), HasSubstr("acme/chat"));

  const auto list = answer("config_template");
  std::vector<std::string> ids;
  for (const auto& s : list["sections"]) {
    ids.push_back(s["id"]);
    std::vector<std::string> expected;
    // The templates are a map ordered by path, so the listed paths are sorted the same way.
    for (const auto& [p, text] : spec::Templates(s["id"].get<std::string>())) expected.push_back(p);
    EXPECT_EQ(s["paths"], expected) << s["id"];
  }
  EXPECT_THAT(ids, ElementsAre("llm", "agents", "server", "tools", "mcps", "skills"));
  // A section without templates is still listed, with an empty array. The first entry is llm.
  EXPECT_TRUE(list["sections"][0]["paths"].empty());
  ASSERT_FALSE(list["sections"][2]["paths"].empty()) << "the server's templates are listed";
  const std::string serverTemplate = list["sections"][2]["paths"][0];
  // A listed path is no promise of a template: asking for the server's one is refused by the same
  // path rule as in validation.
  EXPECT_EQ(refusal("config_template", json::encode(json::Json{{"path", serverTemplate}})),
            spec::ValidatePath(serverTemplate).error().message());

  const auto agents = answer("config_template", R"({"section":"agents"})");
  EXPECT_EQ(agents["section"], "agents");
  std::map<std::string, std::string> expected = spec::Templates("agents");
  // A section's answer holds its templates by path and, under the section's own name, the skeleton
  // filled with the model references.
  expected["agents"] = spec::Skeleton("agents", refs);
  EXPECT_EQ(agents["templates"], json::Ordered(expected));

  // Section names are matched exactly, unlike the argument keys, where case does not matter.
  EXPECT_EQ(refusal("config_template", R"({"section":"Agents"})"), R"(unknown config section "Agents")");
}

TEST_F(ConfigTools, NoticesAnswerFromTheRunningTreeWhateverTheArguments) {
  tree.env.set("LLM_ACME_API_KEY", "sk-test");  // else the missing key is a notice too
  tree.put("agents/main.md", agentFile("model: acme/chat\ntools: [config_get]"));
  publish();
  // The arguments are never parsed, so text that other tools would refuse still gets the full
  // answer.
  const auto notices = answer("config_notices", "not json at all");
  EXPECT_THAT(keys(notices), ElementsAre("deferred", "runningVersion", "diskVersion", "watch", "source"));
  // Fatal because the next check reads the first entry, and the dump shows which notices there are
  // when the count is off.
  ASSERT_EQ(notices["deferred"].size(), 1u) << notices["deferred"].dump();
  EXPECT_THAT(notices["deferred"][0].get<std::string>(),
              ::testing::StartsWith("tools/config.yaml: the configuration tools ask for a nod"));
  // Nothing was written since the publish, so the disk still equals the running tree.
  EXPECT_EQ(notices["runningVersion"], notices["diskVersion"]);
  EXPECT_EQ(notices["watch"], true);
  EXPECT_EQ(notices["source"], "running");

  // Naming the tool under allows settles the notice above. The list is then an empty array, not
  // null or a missing key.
  tree.put("tools/config.yaml", "allows: [config_get]\n");
  publish();
  EXPECT_EQ(answer("config_notices")["deferred"], json::Ordered::array());
}

}  // namespace
}  // namespace tessarune::build
