/*
 * Loads small configuration trees through the service and pins the resulting config, its notices
 * and the exact text of its errors. Each test builds a Tree, edits its files and then loads it:
 * Load also validates the whole, LoadUnchecked skips that step, and loadOnly and loadWith lay
 * pending changes over the files on disk. Problems come out in two ways, and the tests keep them
 * apart: some fail the load with an error, often carrying the FileError of the file at fault,
 * while others let it succeed and are listed as notices. Notices are compared as whole lists where
 * order matters, so a change of wording or order shows up here.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "spec/service.h"
#include "tree.h"

namespace tessarune::spec {
namespace {

using testing::agent;
using testing::Tree;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

Strings deferred(const Config& c) {
  return c.Deferred();
}

TEST(Load, TheFixtureTreeLoadsWithItsNotices) {
  Tree t(true);
  auto svc = t.service();
  auto got = svc->Load();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The first star opens the result and the second follows the pointer in it, so c is valid only
  // as long as got keeps this config.
  const Config& c = **got;

  EXPECT_EQ(c.AgentNames(), (Strings{"helper", "main"}));
  EXPECT_EQ(c.Agents.at("main").Instruction, "You are the main agent.");
  EXPECT_EQ(c.Agents.at("main").File, "agents/main.md");
  EXPECT_EQ(c.Agents.at("main").SubAgents, (Strings{"helper"}));
  ASSERT_EQ(c.Models.size(), 3u);
  EXPECT_TRUE(c.Models.at("acme/embed").IsEmbedding());
  // No key was found for acme, yet the provider stays in the config; the first notice below tells
  // the user what that means for its calls.
  EXPECT_EQ(c.Providers.at("acme").KeySource, "none");
  EXPECT_EQ(c.Server.ListenAddr, "127.0.0.1:9090");
  EXPECT_EQ(c.Server.LogLevel, "warn");
  EXPECT_EQ(c.Server.DataDir, "state");  // a default the file leaves alone
  EXPECT_EQ(c.Server.LeaseTTL.value(), 10min);
  EXPECT_EQ(c.MaxDepth(), 2);
  EXPECT_EQ(c.KB.CorpusDir, "docs");
  EXPECT_EQ(c.KB.Index, "default");
  ASSERT_TRUE(c.Tools.HTTP.has_value());
  EXPECT_EQ(c.Tools.HTTP->Timeout.value(), 30s);
  EXPECT_FALSE(c.Tools.WebSearch.has_value());
  const decl::MCPServerCfg& files = c.MCPs.at("files");
  EXPECT_EQ(files.Transport, "stdio");
  // The file also declares FILES_TOKEN, but its secret is missing, so only that entry is dropped
  // and the server itself stays. The second notice below reports it.
  EXPECT_EQ(files.Env, (decl::TextMap{{"FILES_MODE", "read-only"}}));
  EXPECT_EQ(files.Timeout.Value, 30s);
  EXPECT_EQ(files.CallTimeout.Value, 60s);
  EXPECT_EQ(c.MCPServersInUse(), (Strings{"files"}));
  EXPECT_EQ(c.ConfigRoot, t.root());
  // A validated load stamps the config with the fingerprint of the tree it was read from, so the
  // two agree while the files are unchanged.
  EXPECT_EQ(c.Version, svc->Fingerprint());
  EXPECT_EQ(c.Version.size(), 64u);

  // The first two notices come from missing secrets and the third from validation: helper runs on
  // acme/mini, which gives no context_window to compute a compaction point from.
  EXPECT_EQ(
      deferred(c),
      (Strings{
          "llm/acme.yaml: no key for this provider: LLM_ACME_API_KEY is not set and the keyring is not "
          "available on this machine; calls to this endpoint will fail with 401 Unauthorized",
          "mcps/files.yaml: env FILES_TOKEN refers to a secret that is not there: MCP_FILES_TOKEN is not "
          "set and the keyring is not available on this machine; the entry is left out",
          "llm/acme.yaml: the model acme/mini declares no context_window — automatic compaction is "
          "inactive for agent helper; declare context_window, or set summarize_at to an absolute token "
          "count",
      }));
  // A notice does not by itself remove an agent: with three of them, both agents are still there.
  EXPECT_TRUE(c.LeftOut().empty());
}

TEST(Load, AgentsWhoseModelIsUndeclaredAreLeftOutWithTheirReason) {
  Tree t(true);
  // The two agents fail differently: acme is a declared provider without a model called gone,
  // while other is no provider at all. Both get the same kind of reason.
  t.put("agents/helper.md", agent("model: acme/gone\ntools: [read_file]"));
  t.put("agents/main.md", agent("model: other/chat\nsubagents: [helper]"));
  auto got = t.service()->Load();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const Config& c = **got;
  // The load succeeds even with no agent left. An agents/main.md that is missing altogether fails
  // it instead, as the table of broken variants shows.
  EXPECT_TRUE(c.Agents.empty());
  EXPECT_EQ(c.LeftOut(), (std::map<std::string, std::string>{
                             {"helper", "the model acme/gone is not declared under llm/"},
                             {"main", "the model other/chat is not declared under llm/"},
                         }));
  const Strings notices = deferred(c);
  // Two notices about secrets come first, then one per left-out agent, making four. The
  // context_window notice is gone because helper no longer uses acme/mini; the agent notices
  // therefore start at index 2.
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[2],
            "agents/helper.md: agent helper references model acme/gone which is not declared under llm/; the "
            "agent is left out");
  EXPECT_EQ(notices[3],
            "agents/main.md: agent main references model other/chat which is not declared under llm/; the "
            "agent is left out");
  // The default agent is still main, although main was left out and Agents is empty.
  EXPECT_EQ(c.DefaultAgent(), "main");

  // A left-out sub-agent is dropped from the lists that name it, and the tree still loads.
  t.put("agents/main.md", agent("model: acme/chat\nsubagents: [helper]"));
  // From here on c must not be read: it refers to the config of the first load, which got is about
  // to let go.
  got = t.service()->Load();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE((*got)->Agents.at("main").SubAgents.empty());
  EXPECT_EQ((*got)->AgentNames(), (Strings{"main"}));
}

// Each broken variant of the fixture tree fails the load with its exact error and file.
TEST(Load, BrokenVariantsOfTheFixtureTreeFail) {
  // Each case is a set of edits to a fresh fixture tree, applied in order, so an entry needs to
  // name only the files that differ from a tree that loads.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> put;  // a null content removes the file
    const char* error;
    const char* file;  // the path of the FileError in the chain, "" for a plain error
  };
  const Case cases[] = {
      {"no main agent",
       {{"agents/main.md", nullptr}},
       "agents/main.md does not exist or could not be parsed",
       "agents/main.md"},
      {"unknown key in an agent",
       {{"agents/helper.md", "---\nmodel: acme/mini\ncolour: red\n---\nx\n"}},
       "config: parse agents/helper.md: helper: frontmatter: yaml: line 3: unknown key \"colour\" (known "
       "keys: description, model, max_iterations, subagents, tools, disabled_tools, skills, mcps, "
       "temperature, max_tokens, reasoning, summarize_at)",
       "agents/helper.md"},
      {"an api_key in a provider",
       {{"llm/acme.yaml", "type: openai_compat\nbase_url: https://a\napi_key: sk-123\n"}},
       "config: parse llm/acme.yaml: llm/acme.yaml: `api_key` is no longer read — the key comes from "
       "LLM_ACME_API_KEY (or from the keyring entry llm:acme); delete this line",
       "llm/acme.yaml"},
      {"an unknown tool file",
       {{"tools/browser.yaml", "allows: []\n"}},
       "config: parse tools/browser.yaml: tools/ accepts one file per tool: config.yaml, filesystem.yaml, "
       "http.yaml, kb.yaml, web_search.yaml, wikipedia.yaml; unknown file \"browser.yaml\"",
       "tools/browser.yaml"},
      {"an empty tool file",
       {{"tools/http.yaml", "# nothing yet\n"}},
       "config: parse tools/http.yaml: the HTTP tool's configuration (methods, headers, timeout) is missing: "
       "the file is empty (or contains only comments)",
       "tools/http.yaml"},
      {"an unknown transport",
       {{"mcps/files.yaml", "transport: HTTP\nurl: http://x\n"}},
       "config: parse mcps/files.yaml: mcps/files.yaml: unknown transport \"HTTP\" (supported: stdio, http)",
       "mcps/files.yaml"},
      {"an undeclared reasoning level",
       {{"agents/main.md", "---\nmodel: acme/chat\nreasoning: extreme\n---\n"}},
       "agents/main.md: reasoning \"extreme\" is not declared by acme/chat — the model declares: high, low",
       "agents/main.md"},
      {"an unknown sub-agent",
       {{"agents/main.md", "---\nmodel: acme/chat\nsubagents: [helper, ghost]\n---\n"}},
       "agent main subagents references unknown \"ghost\" (declared: helper, main)",
       ""},
      {"a cycle",
       {{"agents/helper.md", "---\nmodel: acme/mini\nsubagents: [main]\n---\n"}},
       "subagents contains a cycle: helper → main → helper",
       ""},
      {"an undeclared MCP server",
       {{"agents/helper.md", "---\nmodel: acme/mini\nmcps: [web]\n---\n"}},
       "agent helper lists the MCP server \"web\", which is not declared under mcps/ (declared: files)",
       "agents/helper.md"},
      {"a team deeper than the cap",
       {{"server/config.yaml", "agent: {max_depth: 1}\n"},
        {"agents/helper.md", "---\nmodel: acme/mini\nsubagents: [leaf]\n---\n"},
        {"agents/leaf.md", "---\nmodel: acme/mini\n---\n"}},
       "agent main has a team nested to depth 2, hitting the cap of 1; raise server/config.yaml "
       "agent.max_depth or reduce the subagents nesting",
       ""},
      {"a knowledge-base model that is a chat model",
       {{"tools/kb.yaml", "corpus_dir: docs\nmodel: acme/chat\n"}},
       "kb.model acme/chat is not an embedding model; add `kind: embedding` to it (a chat endpoint has no "
       "/embeddings endpoint)",
       "tools/kb.yaml"},
      {"a corpus outside the project root",
       {{"tools/kb.yaml", "corpus_dir: docs/../../elsewhere\nmodel: acme/embed\n"}},
       "kb.corpus_dir must stay inside the project root, got \"docs/../../elsewhere\", which climbs out of "
       "it "
       "with \"..\"; the index and its corpus must have the same lifetime",
       "tools/kb.yaml"},
      {"an index that is a path",
       {{"tools/kb.yaml", "corpus_dir: docs\nindex: ../../etc\nmodel: acme/embed\n"}},
       "kb.index must be a plain name, a directory under <data>/kb/; got \"../../etc\"",
       "tools/kb.yaml"},
  };
  for (const Case& c : cases) {
    // A new tree for every case keeps the edits of one from reaching the next.
    Tree t(true);
    for (const auto& [rel, content] : c.put) {
      if (content == nullptr) {
        t.remove(rel);
      } else {
        t.put(rel, content);
      }
    }
    auto got = t.service()->Load();
    // This ends the whole test at the first variant that loads, since there is no error to read; a
    // wrong message or path below lets the other cases run on.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // as() looks through the error chain and gives null when it holds no FileError, which is what
    // a case with no file expects.
    const FileError* fe = as<FileError>(got.error());
    EXPECT_EQ(fe ? fe->Path : "", c.file) << c.name;
  }
}

TEST(Load, AnEmptyRootLoadsUncheckedIntoTheDefaults) {
  // Without the true argument the tree does not get the fixture files, so the values below are
  // built-in defaults.
  Tree t;
  auto got = t.service()->LoadUnchecked();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const Config& c = **got;
  EXPECT_TRUE(c.Notices().empty());
  EXPECT_EQ(c.Version, "");
  EXPECT_EQ(c.Server.ListenAddr, "127.0.0.1:8080");
  EXPECT_EQ(c.Server.StaticDir, "web/dist");
  EXPECT_TRUE(c.Server.Log.Console);
  EXPECT_EQ(c.Server.Log.MaxSizeMB, 20);
  EXPECT_EQ(c.Server.Log.MaxAgeDays, 14);
  EXPECT_EQ(c.Server.Log.MaxBackups, 5);
  EXPECT_EQ(c.Server.StartTimeout.value(), 60s);
  EXPECT_EQ(c.Debounce(), 200ms);
  EXPECT_TRUE(c.WatchEnabled());
  EXPECT_EQ(c.MaxRetries(), 5);
  // The default cap is 1; the 2 in the fixture test comes from its own server configuration.
  EXPECT_EQ(c.MaxDepth(), 1);
  EXPECT_EQ(c.KB.BatchSize, 10);
  EXPECT_EQ(c.KB.MaxBatchChars, 1200);
  EXPECT_EQ(c.KB.TopK, 8);
  EXPECT_TRUE(c.MCPs.empty());

  // The validated load of the same root fails on the missing main agent.
  auto checked = t.service()->Load();
  // The same root that loads unchecked is refused here, so the need for a main agent belongs to
  // validation and not to reading the files.
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), "agents/main.md does not exist or could not be parsed");
}

TEST(Load, PendingChangesStandInForFiles) {
  Tree t(true);
  t.put("llm/other.yaml", "type: openai_compat\nbase_url: https://o\nmodels: [{id: m}]\n");
  auto svc = t.service();

  // A pending deletion hides a file that exists on disk.
  auto got = svc->loadOnly(Pending{{"llm/other.yaml", {"llm/other.yaml", true, ""}}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->Providers.contains("other"));
  EXPECT_TRUE(got->Providers.contains("acme"));

  // A pending file of a section whose directory does not exist yet is loaded as new; one in a
  // sub-folder of agents/ is not part of the section.
  t.remove("agents");
  // The nested file's content has no front matter and would fail to parse, so a successful load
  // proves that it was never read as an agent.
  got = svc->loadOnly(Pending{
      {"agents/main.md", {"agents/main.md", false, agent("model: acme/chat")}},
      {"agents/nested/x.md", {"agents/nested/x.md", false, "broken"}},
  });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->AgentNames(), (Strings{"main"}));

  // Pending new files come after every file on disk: the broken disk file is met first.
  t.put("agents/zed.md", "---\nmodel: acme/chat\nbogus: 1\n---\n");
  // Both files are broken, so the error reveals which was read first. By name abc would precede
  // zed, but abc is only pending and comes after the files on disk.
  got = svc->loadOnly(Pending{{"agents/abc.md", {"agents/abc.md", false, "no front matter"}}});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(
      got.error().message().starts_with("config: parse agents/zed.md: zed: frontmatter: yaml: line 3:"))
      << got.error().message();

  // The version of a validated load with a pending change is the tree on disk's.
  t.remove("agents/zed.md");
  t.put("agents/main.md", agent("model: acme/chat"));
  // Unlike loadOnly, loadWith validates the result, so main.md has to be back on disk and the
  // broken zed.md gone before this call.
  auto validated = svc->loadWith(mutation{"agents/main.md", false, agent("model: acme/mini")});
  ASSERT_TRUE(validated.has_value()) << validated.error().message();
  // The config takes the model from the pending text, while its version and the file on disk,
  // checked next, still belong to the old content.
  EXPECT_EQ((*validated)->Agents.at("main").ModelRef, "acme/mini");
  EXPECT_EQ((*validated)->Version, svc->Fingerprint());
  EXPECT_EQ(t.read("agents/main.md"), agent("model: acme/chat"));
}

TEST(Load, SectionListingSkipsDirectoriesAndOtherSuffixes) {
  Tree t(true);
  // The content is invalid YAML on purpose: if the .txt file were read, the load would fail.
  t.put("llm/notes.txt", "not yaml at all: [");
  // This directory has the right suffix, so it is passed over for its type and not for its name.
  ASSERT_EQ(::mkdir(t.at("llm/folder.yaml").c_str(), 0755), 0);
  auto got = t.service()->LoadUnchecked();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Only acme counts, since neither the text file nor the directory became a provider.
  EXPECT_EQ((*got)->Providers.size(), 1u);

  t.put("llm/p.yaml", "# only a comment\n\n");
  got = t.service()->LoadUnchecked();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "config: parse llm/p.yaml: the file is empty (or contains only comments)");
  // One error answers both questions: is() finds the empty-file cause and as() finds the FileError
  // with the path, so callers need not parse the message.
  EXPECT_TRUE(is(got.error(), ErrEmptyFile));
  ASSERT_NE(as<FileError>(got.error()), nullptr);
  EXPECT_EQ(as<FileError>(got.error())->Path, "llm/p.yaml");
}

// A FIFO in a section is refused with an error instead of blocking the load forever.
TEST(Load, ASpecialFileInASectionFailsTheLoadWithoutBlocking) {
  Tree t(true);
  const std::string fifo = t.at("llm/pipe.yaml");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so the
  // file type has to be noticed without such an open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto got = t.service()->LoadUnchecked();
  ASSERT_FALSE(got.has_value());
  // The message carries the path on disk, given once by the load and once by the open beneath it,
  // unlike parse errors, which use the path relative to the root.
  EXPECT_EQ(got.error().message(), "config: read " + fifo + ": open " + fifo + ": not a regular file (fifo)");
}

TEST(Load, LoadWideNotices) {
  Tree t(true);
  auto svc = t.service();
  // An empty policy/ says nothing; one with a file gets the retired-directory notice.
  ASSERT_EQ(::mkdir(t.at("policy").c_str(), 0755), 0);
  // The two are the missing secrets. The context_window notice of the fixture test is absent
  // because an unchecked load does not produce it.
  EXPECT_TRUE(svc->LoadUnchecked().value()->Notices().size() == 2u);

  t.put("policy/tiers.yaml", "x: 1\n");
  t.remove("tools/config.yaml");
  // Both durations are bad in different ways: 5 has no unit and soon is no duration at all. Each
  // falls back to its default with a notice rather than failing the load.
  t.put("server/config.yaml", "lease_ttl: 5\nwatch: {debounce: soon}\n");
  // The settings of server/ may be spread over several files, so this one adds to config.yaml.
  t.put("server/later.yaml", "log_level: verbose\nlog: {max_backups: -2}\n");
  auto got = svc->LoadUnchecked();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const Config& c = **got;
  EXPECT_EQ(c.Server.LeaseTTL.value(), 10min);
  EXPECT_EQ(c.Debounce(), 200ms);
  EXPECT_EQ(c.Server.LogLevel, "info");
  // A negative count becomes 0, meaning no cap, and not the default of 5 that an absent key would
  // give.
  EXPECT_EQ(c.Server.Log.MaxBackups, 0);
  // The order is part of the check. The two log notices name only their key and stand between llm/
  // and mcps/, while the two duration notices name server/config.yaml and come last, after the
  // notices for policy/ and the removed tools/config.yaml.
  EXPECT_EQ(
      deferred(c),
      (Strings{
          "llm/acme.yaml: no key for this provider: LLM_ACME_API_KEY is not set and the keyring is not "
          "available on this machine; calls to this endpoint will fail with 401 Unauthorized",
          "log_level fell back to info: unknown log level \"verbose\" (debug, info, warn, error)",
          "log.max_backups: a negative backup count cap means no cap, using 0",
          "mcps/files.yaml: env FILES_TOKEN refers to a secret that is not there: MCP_FILES_TOKEN is not "
          "set and the keyring is not available on this machine; the entry is left out",
          "policy/ is gone and was not read — the tiers live in the file that provides each tool "
          "(`allows:`), and the caps live in server/config.yaml",
          "tools/config.yaml: the configuration tools ask for a nod: this file is what says that they run "
          "without one. Write it with `allows: [config_get, config_validate, config_template, "
          "config_notices, config_tier]`, add `config_write` only if an agent should rewrite the "
          "configuration unattended, or let an agent that does not need them drop them from its own "
          "`tools:` list",
          "server/config.yaml: lease_ttl fell back to default: duration must be a string with a unit "
          "(e.g. 60s / 5m); bare numbers are not allowed",
          "server/config.yaml: watch.debounce fell back to default: cannot parse duration \"soon\": time: "
          "invalid duration \"soon\"",
      }));
}

}  // namespace
}  // namespace tessarune::spec
