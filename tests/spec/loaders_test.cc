/*
 * Tests the loaders that read one YAML or Markdown file of a configuration section into a Config.
 * A loader is given a bare file name and the file's text, so only the test that follows an @file:
 * reference writes to disk. A loader either fails with an error, or fills a record on the Config
 * and leaves what it tolerated in the list of deferred notices. A new Config is made where earlier
 * values or notices would mix with the expected ones. Environment variables belong to the whole
 * process, so the tests that depend on them set or unset them before loading.
 */
#include "spec/loaders.h"

#include <gtest/gtest.h>

#include "support/fake_secret_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::spec {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Returns the deferred notices as one list, so that a test compares their text, number and order
// at once, and an extra notice fails it too.
Strings notices(const Config& c) {
  return c.Deferred();
}

// Every loader's refusals, with the loader's own part of the load error.
TEST(SectionLoaders, Refusals) {
  // The loader is a pointer to a member function, which lets one loop drive the provider, agent,
  // server, tool and MCP loaders alike.
  struct Case {
    SectionLoader loader;
    const char* file;
    const char* content;
    const char* error;
  };
  // The file column holds no directory: where an error shows llm/ or mcps/, the loader put it
  // there. Numeric limits are tried from just outside, such as 1023 against a minimum of 1024. A
  // key can be refused for being present at all: an empty env: {} is still an error on an http
  // server.
  const Case cases[] = {
      {&Config::loadProvider, ".yaml", "type: x\n", "provider file name is empty"},
      {&Config::loadProvider, "Deep.yaml", "type: x\n",
       "llm/Deep.yaml: the provider name \"Deep\" must match ^[a-z0-9]+(_[a-z0-9]+)*$"},
      {&Config::loadProvider, "p.yaml", "base_url: https://p\n", "missing type"},
      {&Config::loadProvider, "p.yaml", "type: openai_compat\n", "missing base_url"},
      {&Config::loadProvider, "p.yaml", "type: t\nbase_url: https://p\nmodels:\n  - kind: embedding\n",
       "models[0]: missing id"},
      {&Config::loadProvider, "p.yaml", "type: t\nbase_url: u\ntimeout: 60\n",
       "yaml: line 3: duration must be a string with a unit (e.g. 60s / 5m); bare numbers are not allowed"},
      {&Config::loadAgent, "a.md", "just a body\n",
       "a: frontmatter: the file is empty (or contains only comments)"},
      {&Config::loadAgent, "main.md", "---\nmodel: p/m\n", "main: frontmatter closing delimiter not found"},
      {&Config::loadAgent, "a.md", "---\ndescription: x\n---\n",
       "a: must declare model (no inheritance, no fallback)"},
      {&Config::loadAgent, "a.md", "---\nmodel: deepseek\n---\n",
       "a: model ref \"deepseek\" is missing the provider prefix; expected <provider>/<model>"},
      {&Config::loadAgent, "a.md", "---\nmodel: p/m\ndisabled_tools: [execute]\n---\n",
       "a: `disabled_tools` was renamed to `tools`, and the meaning is the other way round: `tools` says "
       "which tools this agent **gets**, and `disabled_tools` said which ones it does not. Delete "
       "`disabled_tools` and list the tools the agent should have"},
      {&Config::loadAgent, "a.md", "---\nmodel: p/m\ntools: [ls, mcp*foo]\n---\n",
       "agent a: tools \"mcp*foo\" may only use a trailing \"*\"; \"mcp*foo\" reads like a wildcard but is "
       "not one"},
      {&Config::loadServer, "config.yaml", "listen: x\n",
       "yaml: line 1: unknown key \"listen\" (known keys: listen_addr, static_dir, data_dir, frontend_mode, "
       "log_level, log_requests, log, start_timeout, lease_ttl, watch, retry, agent)"},
      {&Config::loadTool, "web_search.yaml", "proxy: 127.0.0.1:7890\n",
       "proxy \"127.0.0.1:7890\" is not a URL: it must carry a scheme, e.g. http://127.0.0.1:7890"},
      {&Config::loadTool, "config.yaml", "max_read_bytes: 1023\n",
       "max_read_bytes is 1023; it must be between 1024 and 1048576"},
      {&Config::loadTool, "config.yaml", "max_read_bytes: -1\n",
       "max_read_bytes is -1; it must be between 1024 and 1048576"},
      {&Config::loadTool, "kb.yaml", "\n",
       "the knowledge base configuration (corpus, index, model) is missing: "
       "the file is empty (or contains only comments)"},
      {&Config::loadMCP, "Time.yaml", "command: t\n",
       "mcps/Time.yaml: the server name \"Time\" must match ^[a-z0-9]+(_[a-z0-9]+)*$"},
      {&Config::loadMCP, "t.yaml", "transport: http\nurl: ' '\n",
       "mcps/t.yaml: url is required for an http server"},
      {&Config::loadMCP, "t.yaml", "transport: http\nurl: http://h\nenv: {}\n",
       "mcps/t.yaml: env is not allowed on an http server — it has no child process to hand an environment "
       "to"},
      {&Config::loadMCP, "t.yaml", "args: [x]\n", "mcps/t.yaml: command is required for a stdio server"},
      {&Config::loadMCP, "t.yaml", "command: t\nenv: {A: '@file:'}\n",
       "mcps/t.yaml: env A: @file: missing path after the prefix"},
  };
  // A new Config for each row keeps one loader's partial results from reaching the next row.
  for (const Case& c : cases) {
    Config cfg;
    // The parentheses around cfg.*c.loader are required, because a call binds tighter than the .*
    // operator.
    auto r = (cfg.*c.loader)(c.file, c.content);
    ASSERT_FALSE(r.has_value()) << c.file << ": " << c.content;
    // The whole message is compared, so rewording an error in a loader means changing its row
    // here.
    EXPECT_EQ(r.error().message(), c.error) << c.file << ": " << c.content;
  }
}

// Follows the provider's key through its sources: none, the environment, the keyring and a broken
// file reference. The variable for provider p is LLM_P_API_KEY, and it is unset first so that a
// key on the developer's machine cannot change the expected notices.
TEST(SectionLoaders, ProviderKeysAndModels) {
  testing::ScopedEnv env;
  env.unset("LLM_P_API_KEY");
  Config c;
  // The blank api_key counts as no key and does not fail the load. The model list has three
  // entries: a with summarize_at, a null one, and a again as an embedding model.
  ASSERT_TRUE(c.loadProvider("p.yaml",
                             "type: t\nbase_url: u\napi_key: '  '\nmodels:\n  - id: a\n    summarize_at: "
                             "50%\n  -\n  - id: a\n    kind: embedding\n")
                  .has_value());
  // A later entry with the same id replaces the earlier one; a null entry is skipped.
  ASSERT_EQ(c.Models.size(), 1u);
  // Models are stored under provider/id, so id a of p.yaml becomes p/a.
  EXPECT_TRUE(c.Models.at("p/a").IsEmbedding());
  // A missing key is only a notice, and so is summarize_at. The second notice comes from the first
  // entry for a, although a later entry has replaced that model.
  EXPECT_EQ(
      notices(c),
      (Strings{"llm/p.yaml: no key for this provider: LLM_P_API_KEY is not set and the keyring is not "
               "available on this machine; calls to this endpoint will fail with 401 Unauthorized",
               "llm/p.yaml: models[a].summarize_at is no longer read — the compaction threshold belongs "
               "to the agent; set summarize_at in the agent's own file (agents/<id>.md), and use 0 to "
               "keep compaction off"}));

  // A key from the environment wins; a non-blank api_key fails even then.
  env.set("LLM_P_API_KEY", "sk-env");
  // A second Config starts with no notices, which is what lets the empty check below prove that a
  // key from the environment raises none.
  Config d;
  ASSERT_TRUE(d.loadProvider("p.yaml", "type: t\nbase_url: u\n").has_value());
  EXPECT_EQ(d.Providers.at("p").APIKey, "sk-env");
  EXPECT_EQ(d.Providers.at("p").KeySource, "env:LLM_P_API_KEY");
  EXPECT_TRUE(d.Notices().empty());
  EXPECT_FALSE(d.loadProvider("p.yaml", "type: t\nbase_url: u\napi_key: sk-file\n").has_value());

  // The generation's resolver is the one asked: a keyring entry is found through it.
  env.unset("LLM_P_API_KEY");
  // With the variable unset, the lookup goes on to the keyring. The entry name llm:p comes back in
  // KeySource after the keyring: prefix.
  auto store = std::make_shared<::tessarune::testing::FakeSecretStore>();
  store->entries["llm:p"] = "sk-ring";
  Config e;
  // The resolver has to be set before loadProvider, since the key is looked up during the load.
  e.set_secrets(secretResolver(store));
  ASSERT_TRUE(e.loadProvider("p.yaml", "type: t\nbase_url: u\n").has_value());
  EXPECT_EQ(e.Providers.at("p").KeySource, "keyring:llm:p");

  // A broken @file: reference fails the provider.
  env.set("LLM_P_API_KEY", "@file:");
  // The variable's own value is read as a file reference, and nothing follows the prefix. The
  // error names the variable, because that is where the reference has to be mended.
  auto r = Config().loadProvider("p.yaml", "type: t\nbase_url: u\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "llm/p.yaml: read secret file: LLM_P_API_KEY is missing a path");
}

// The file name without .md becomes the agent's id, the front matter fills its fields, and the
// text after the closing delimiter becomes its instruction.
TEST(SectionLoaders, AgentFrontMatter) {
  Config c;
  ASSERT_TRUE(c.loadAgent("a.md", "---\nmodel: p/m\n---\nHello").has_value());
  EXPECT_EQ(c.Agents.at("a").Instruction, "Hello");
  EXPECT_EQ(c.Agents.at("a").ModelRef, "p/m");
  EXPECT_EQ(c.Agents.at("a").File, "agents/a.md");

  // Lines in front of the opening delimiter travel as the shift diagnostics add.
  auto r = c.loadAgent("b.md", "\n\n---\nmodel: p/m\nbogus: 1\n---\n");
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(as<parseShift>(r.error()), nullptr);
  EXPECT_EQ(as<parseShift>(r.error())->lines, 2);
  // The prefix is 27 characters long and ends just before the line number, so this check leaves
  // the number itself open.
  EXPECT_EQ(r.error().message().substr(0, 27), "b: frontmatter: yaml: line ");
}

TEST(SectionLoaders, SplitFrontmatter) {
  // The line field counts from 1 and gives the line of the opening delimiter; 0 means that there
  // is no front matter.
  struct Case {
    const char* content;
    const char* front;
    const char* body;
    int line;
  };
  // The front part starts right after the three opening dashes, so it keeps the newline, or the x
  // of ---x. The body loses the blank lines around it. The closing delimiter is matched by its
  // three dashes alone: with ---- the fourth dash becomes the start of the body.
  const Case cases[] = {
      {"", "", "", 0},
      {"  \n\t", "", "", 0},
      {"# Title\nbody\n", "", "# Title\nbody", 0},
      {"---\nmodel: p/m\n---\nHello\n", "\nmodel: p/m", "Hello", 1},
      {"\n\n---x\na: 1\n---\n\n\nbody", "x\na: 1", "body", 3},
      {"---\na: 1\n----\nrest", "\na: 1", "-\nrest", 1},
  };
  for (const Case& c : cases) {
    auto r = splitFrontmatter(c.content);
    ASSERT_TRUE(r.has_value()) << c.content;
    EXPECT_EQ(r->front, c.front) << c.content;
    EXPECT_EQ(r->body, c.body) << c.content;
    EXPECT_EQ(r->line, c.line) << c.content;
  }
}

// Loading a second server file changes only the keys it names: the address from a.yaml is still
// there after b.yaml, while the prefilled level info gives way to warn.
TEST(SectionLoaders, ServerFilesApplyOneOverAnother) {
  Config c;
  c.Server.LogLevel = "info";
  ASSERT_TRUE(c.loadServer("a.yaml", "listen_addr: 0.0.0.0:1\n").has_value());
  // Text values are trimmed, and the level is also brought to its short lower-case form, so '
  // Warning ' ends as warn. The negative size is accepted as 0, with a notice.
  ASSERT_TRUE(c.loadServer("b.yaml", "log_level: ' Warning '\nlog: {file: ' x.log ', max_size_mb: -3}\n")
                  .has_value());
  EXPECT_EQ(c.Server.ListenAddr, "0.0.0.0:1");
  EXPECT_EQ(c.Server.LogLevel, "warn");
  EXPECT_EQ(c.Server.Log.File, "x.log");
  EXPECT_EQ(c.Server.Log.MaxSizeMB, 0);
  EXPECT_EQ(notices(c), (Strings{"log.max_size_mb: a negative size cap means no cap, using 0"}));
}

TEST(SectionLoaders, ToolFiles) {
  // The names are expected in alphabetical order.
  EXPECT_EQ(ToolFileNames(), (Strings{"config.yaml", "filesystem.yaml", "http.yaml", "kb.yaml",
                                      "web_search.yaml", "wikipedia.yaml"}));
  Config c;
  // 1048576 is the upper limit itself, which shows that the range includes its end.
  ASSERT_TRUE(c.loadTool("config.yaml", "max_read_bytes: 1048576\n").has_value());
  ASSERT_TRUE(c.loadTool("filesystem.yaml", "allows: [ls]\n").has_value());
  // A bare number is tolerated here, while the same mistake in a provider file fails the load. The
  // proxy value env is accepted although it has no scheme.
  ASSERT_TRUE(c.loadTool("http.yaml", "timeout: 5\nproxy: env\n").has_value());
  EXPECT_EQ(c.Tools.Config->MaxReadBytes, 1048576);
  EXPECT_EQ(c.Tools.Filesystem->Allows, (Strings{"ls"}));
  // The rejected 5 leaves the duration at what the record held, which is zero in a new one.
  EXPECT_EQ(c.Tools.HTTP->Timeout.value(), 0s);
  // The load has already succeeded with the bad timeout; after this call the notice about it is
  // expected in the list.
  c.collectBadDurations();
  EXPECT_EQ(notices(c),
            (Strings{"tools/http.yaml: timeout fell back to default: duration must be a string with "
                     "a unit (e.g. 60s / 5m); bare numbers are not allowed"}));

  // The old corpus key still fills corpus_dir, with a notice; a file map of splitter.headers
  // replaces what the record held.
  Config k;
  k.KB.Splitter.Headers = {{"#", "h1"}};
  ASSERT_TRUE(k.loadTool("kb.yaml", "corpus: notes\nsplitter:\n  headers: {'##': h2}\n").has_value());
  EXPECT_EQ(k.KB.CorpusDir, "notes");
  // The value moves from the old field to the new one, so later code has only CorpusDir to read.
  EXPECT_EQ(k.KB.CorpusLegacy, "");
  EXPECT_EQ(k.KB.Splitter.Headers, (decl::TextMap{{"##", "h2"}}));
  EXPECT_EQ(notices(k),
            (Strings{"tools/kb.yaml: the key `corpus` was renamed to `corpus_dir` — the value is a "
                     "directory, and every other directory key says so (`data_dir`, `static_dir`); "
                     "rename it to keep the notice away"}));
  // When both keys are given, corpus_dir wins. A null headers value counts as not given, so the
  // prefilled map stays, unlike the replacement above.
  Config kept;
  kept.KB.Splitter.Headers = {{"#", "h1"}};
  ASSERT_TRUE(kept.loadTool("kb.yaml", "corpus_dir: a\ncorpus: b\nsplitter: {headers: ~}\n").has_value());
  EXPECT_EQ(kept.KB.CorpusDir, "a");
  EXPECT_EQ(kept.KB.Splitter.Headers, (decl::TextMap{{"#", "h1"}}));
}

// Covers how an MCP server's header values are resolved and how its two timeouts fall back. A
// header that cannot be resolved is dropped with a notice, and the server itself still loads.
TEST(SectionLoaders, MCPServers) {
  testing::ScopedEnv env;
  // Four states are prepared: a value with spaces around it, an unset plain variable, a token that
  // is set but empty, and a token that is not set.
  env.set("PLAIN_VAR", " value ").unset("UNSET_VAR").set("MCP_GH_TOKEN", "").unset("MCP_ABSENT_TOKEN");
  ::tessarune::testing::TempDir dir;
  // The file ends with a newline, which must not end up in the header.
  const std::string secret = dir.write("token", "from-file\n");
  Config c;
  ASSERT_TRUE(c.loadMCP("gh.yaml",
                        "transport: ' http '\nurl: https://h\ntimeout: soon\ncall_timeout: 0s\n"
                        "headers:\n  A: ${PLAIN_VAR}\n  B: ${UNSET_VAR}\n  C: ${MCP_GH_TOKEN}\n"
                        "  D: '@file:" +
                            secret + "'\n  E: ${MCP_ABSENT_TOKEN}\n  F: ' plain '\n")
                  .has_value());
  const decl::MCPServerCfg& m = c.MCPs.at("gh");
  EXPECT_EQ(m.Transport, "http");
  // B, C and E are missing here instead of being present with empty values. Those that remain are
  // trimmed, whether they come from a variable, a file or the text itself.
  EXPECT_EQ(m.Headers, (decl::TextMap{{"A", "value"}, {"D", "from-file"}, {"F", "plain"}}));
  EXPECT_EQ(m.Timeout.Value, 30s);
  // The 0s in the file gives way to the default of 60 seconds without a notice, while the
  // unreadable "soon" gets one.
  EXPECT_EQ(m.CallTimeout.Value, 60s);
  // The header notices come first, in key order, although timeout stands before headers in the
  // file. The absent token's notice also mentions the keyring; the one for UNSET_VAR does not.
  EXPECT_EQ(
      notices(c),
      (Strings{"mcps/gh.yaml: headers B refers to UNSET_VAR, which is not set; the entry is left out",
               "mcps/gh.yaml: headers C refers to a secret that is not there: MCP_GH_TOKEN is set but empty; "
               "the entry is left out",
               "mcps/gh.yaml: headers E refers to a secret that is not there: MCP_ABSENT_TOKEN is not set "
               "and the keyring is not available on this machine; the entry is left out",
               "mcps/gh.yaml: timeout \"soon\" is not a duration; using the default 30s"}));

  // Without a transport the server is stdio. A valid 2m is kept, and the bare 30 is replaced by
  // the default, which the notice writes as 1m0s.
  Config d;
  ASSERT_TRUE(d.loadMCP("t.yaml", "command: t\ntimeout: 2m\ncall_timeout: 30\n").has_value());
  EXPECT_EQ(d.MCPs.at("t").Transport, "stdio");
  EXPECT_EQ(d.MCPs.at("t").Timeout.Value, 2min);
  EXPECT_EQ(d.MCPs.at("t").CallTimeout.Value, 60s);
  EXPECT_EQ(notices(d),
            (Strings{"mcps/t.yaml: call_timeout \"30\" is not a duration; using the default 1m0s"}));
}

// Only a key at the top level of a mapping counts, and a null value is enough for it to be there.
// A nested key, a list item, a file of comments and YAML that does not parse give false, so a
// false answer does not prove that the text is valid.
TEST(SectionLoaders, YamlHasKey) {
  EXPECT_TRUE(yamlHasKey("env: ~\n", "env"));
  EXPECT_FALSE(yamlHasKey("headers: {env: 1}\n", "env"));
  EXPECT_FALSE(yamlHasKey("[env]\n", "env"));
  EXPECT_FALSE(yamlHasKey("# nothing\n", "env"));
  EXPECT_FALSE(yamlHasKey("env: [\n", "env"));
}

}  // namespace
}  // namespace tessarune::spec
