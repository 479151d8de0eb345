/*
 * Checks how YAML text becomes the declaration structs, and the naming rules that go with them.
 * Most tests run text through yaml::decode_strict, either from a fixture file or from a short
 * inline string, and then compare the filled struct, the error's list of problems, or the notes
 * returned beside a success. Durations are the subtle part, because their fields follow different
 * policies: some refuse a bad value, some keep their default and leave a note, and the MCP ones
 * record the bad value in the field itself. The remaining tests call the name and pattern
 * functions directly.
 */
#include "spec/decl/decl.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace tessarune::decl {
namespace {

using namespace std::chrono_literals;

std::string fixture(std::string_view name) {
  // The path starts at TESSARUNE_SOURCE_DIR and not at the working directory, so it does not
  // matter where the test binary is started.
  return fs::read_file(std::string(TESSARUNE_SOURCE_DIR) + "/tests/spec/decl/fixtures/" + std::string(name))
      .value();
}

template <class T>
T decoded(std::string_view name, std::vector<yaml::Note>* notes = nullptr, T start = T{}) {
  // Decoding writes into start, so fields the file does not mention keep what the caller put
  // there. That is how server_defaults gets its values through a load.
  auto r = yaml::decode_strict(fixture(name), start);
  // A failure is recorded but does not stop the test: the caller still gets start back, in
  // whatever state the decode left it. The error is read only when the check fails, as the
  // streamed part is not evaluated otherwise.
  EXPECT_TRUE(r.has_value()) << name << ": " << r.error().message();
  if (r && notes) *notes = *r;
  return start;
}

// The prefilled server settings a load starts from.
Server server_defaults() {
  Server s;
  s.ListenAddr = "127.0.0.1:8080";
  // Only the value is filled in, not Set, so a test can tell a default that survived from a value
  // that was read out of the file.
  s.StartTimeout.v = 60s;
  s.LeaseTTL.v = 10min;
  s.Watch.Debounce.v = 200ms;
  return s;
}

std::vector<std::string> problems(const Error& e) {
  const yaml::TypeError* t = as<yaml::TypeError>(e);
  // A TypeError can carry several problems at once. Any other error becomes a list of one, so
  // callers can compare both kinds in the same way.
  return t ? t->problems : std::vector<std::string>{e.message()};
}

TEST(Files, AValidFileOfEachKindDecodes) {
  const Server s = decoded<Server>("server.yaml");
  EXPECT_EQ(s.ListenAddr, "127.0.0.1:9090");
  EXPECT_EQ(s.DataDir, "/var/lib/tessarune");
  EXPECT_EQ(s.FrontendMode, "dir");
  EXPECT_EQ(s.LogLevel, "warning");
  EXPECT_TRUE(s.LogRequests);
  EXPECT_EQ(s.Log.File, "logs/server.log");
  EXPECT_FALSE(s.Log.Console);
  EXPECT_EQ(s.Log.MaxSizeMB, 50);
  EXPECT_EQ(s.Log.MaxAgeDays, 7);
  EXPECT_EQ(s.Log.MaxBackups, 3);
  EXPECT_TRUE(s.Log.Compress);
  EXPECT_EQ(s.StartTimeout.value(), 90s);
  EXPECT_EQ(s.LeaseTTL.value(), 15min);
  EXPECT_EQ(s.Watch.Enabled, false);
  EXPECT_EQ(s.Watch.Debounce.value(), 300ms);
  EXPECT_EQ(s.Retry.MaxRetries, 2);
  EXPECT_EQ(s.Agent.MaxDepth, 3);

  const Provider p = decoded<Provider>("provider.yaml");
  EXPECT_EQ(p.Type, "openai_compat");
  EXPECT_EQ(p.BaseURL, "https://api.example.com/v1");
  EXPECT_EQ(p.Header, (TextMap{{"X-Team", "core"}}));
  EXPECT_EQ(p.Timeout.value(), 2min);
  // Both sides are plain JSON objects, whose comparison does not depend on the order of the keys.
  EXPECT_EQ(nlohmann::json(p.Extra), nlohmann::json::parse(R"({"stream_options":{"include_usage":true}})"));
  EXPECT_EQ(p.HintKeys, (List{"thinking", "reasoning_effort"}));
  ASSERT_EQ(p.Models.size(), 3u);
  // A list item without a value keeps its place as an empty slot, so the embedding model is at
  // index 2. Code that walks Models must check an entry before dereferencing it.
  EXPECT_FALSE(p.Models[1].has_value());
  const Model& chat = *p.Models[0];
  EXPECT_EQ(chat.ID, "chat-large");
  EXPECT_EQ(chat.ContextWindow, 128000);
  EXPECT_EQ(chat.Timeout.value(), 90min);
  EXPECT_EQ(chat.ReasoningField, "reasoning_content");
  EXPECT_EQ(chat.ReasoningFieldFrom, "reasoning");
  EXPECT_EQ(chat.ReasoningDefault, "low");
  EXPECT_FALSE(chat.IsEmbedding());
  const Model& embed = *p.Models[2];
  EXPECT_TRUE(embed.IsEmbedding());
  EXPECT_EQ(embed.Dimensions, 1024);
  EXPECT_EQ(embed.SummarizeAt.Percent, 50);

  const Agent a = decoded<Agent>("agent.yaml");
  EXPECT_EQ(a.Description, "Plans the work and hands parts of it to experts");
  EXPECT_EQ(a.ModelRef, "deepseek/deepseek-chat");
  EXPECT_EQ(a.MaxIterations, 40);
  EXPECT_EQ(a.SubAgents, (List{"researcher", "writer"}));
  EXPECT_EQ(a.Tools, (List{"read_file", "mcp__github__*", "request_get"}));
  EXPECT_EQ(a.Skills, (List{"my-skill"}));
  EXPECT_EQ(a.MCPServers, (List{"github"}));
  // The f suffix matters: 0.2 has no exact binary form, so the double 0.2 is not equal to the
  // float nearest to it.
  EXPECT_EQ(a.Temperature, 0.2f);
  EXPECT_EQ(a.MaxTokens, 4096);
  EXPECT_EQ(a.Reasoning, "high");
  EXPECT_EQ(a.SummarizeAt.Percent, 75);
  EXPECT_TRUE(a.DisabledTools.empty());

  const MCPServerCfg stdio = decoded<MCPServerCfg>("mcp_stdio.yaml");
  EXPECT_EQ(stdio.Transport, "stdio");
  EXPECT_EQ(stdio.Command, "npx");
  EXPECT_EQ(stdio.Args, (List{"-y", "@example/server"}));
  // Placeholders such as ${MCP_GITHUB_TOKEN} are still plain text after decoding; nothing has been
  // filled in at this stage.
  EXPECT_EQ(stdio.Env, (TextMap{{"GITHUB_TOKEN", "${MCP_GITHUB_TOKEN}"}}));
  EXPECT_EQ(stdio.Timeout.Value, 45s);
  EXPECT_FALSE(stdio.Timeout.Bad);
  // The bare number 30 has no unit, yet the file still decodes. The field notes that it was
  // declared, that it is bad and what was written, so a later step can report it.
  EXPECT_TRUE(stdio.CallTimeout.Declared);
  EXPECT_TRUE(stdio.CallTimeout.Bad);
  EXPECT_EQ(stdio.CallTimeout.Raw, "30");
  EXPECT_EQ(stdio.Tools, (List{"create_issue", "list_issues"}));
  EXPECT_EQ(stdio.Allows, (List{"list_issues"}));
  EXPECT_EQ(stdio.Writes, (List{"create_issue"}));

  const MCPServerCfg http = decoded<MCPServerCfg>("mcp_http.yaml");
  EXPECT_EQ(http.URL, "https://mcp.example.com/mcp");
  EXPECT_EQ(http.Headers.at("Authorization"), "Bearer ${MCP_REMOTE_TOKEN}");
  EXPECT_TRUE(http.Timeout.Bad);
  // Raw is empty here although the timeout was declared, so an empty Raw alone does not mean that
  // the key was absent. Declared answers that question.
  EXPECT_EQ(http.Timeout.Raw, "");
  EXPECT_FALSE(http.CallTimeout.Declared);

  const HTTPToolsCfg h = decoded<HTTPToolsCfg>("http.yaml");
  EXPECT_EQ(h.Methods, (List{"get", "POST"}));
  EXPECT_EQ(h.Headers, (TextMap{{"User-Agent", "tessarune"}}));
  EXPECT_EQ(h.Timeout.value(), 20s);
  EXPECT_EQ(h.Allows, (List{"request_get"}));
  EXPECT_EQ(h.Proxy, "env");

  const WebSearchCfg w = decoded<WebSearchCfg>("web_search.yaml");
  EXPECT_EQ(w.Provider, "duckduckgo");
  EXPECT_EQ(w.MaxResults, 5);
  EXPECT_EQ(w.Timeout.value(), 10s);
  EXPECT_EQ(w.Region, "de-de");
  EXPECT_EQ(w.Proxy, "socks5h://127.0.0.1:1080");

  const WikipediaCfg wiki = decoded<WikipediaCfg>("wikipedia.yaml");
  EXPECT_EQ(wiki.TopK, 3);
  EXPECT_EQ(wiki.Language, "en");
  EXPECT_EQ(wiki.Timeout.value(), 8s);
  EXPECT_EQ(wiki.BaseURL, "https://en.wikipedia.example");

  EXPECT_EQ(decoded<FilesystemCfg>("filesystem.yaml").Allows, (List{"ls", "read_file", "glob", "grep"}));
  const ConfigToolsCfg c = decoded<ConfigToolsCfg>("config.yaml");
  EXPECT_EQ(c.Allows, (List{"config_get", "config_validate"}));
  EXPECT_EQ(c.MaxReadBytes, 65536);

  const KB kb = decoded<KB>("kb.yaml");
  EXPECT_EQ(kb.CorpusDir, "docs");
  EXPECT_EQ(kb.CorpusLegacy, "old-docs");
  EXPECT_EQ(kb.Index, "manual");
  EXPECT_EQ(kb.Model, "local/embed-small");
  EXPECT_EQ(kb.QueryInstruction, "Represent this question for retrieval:");
  EXPECT_EQ(kb.BatchSize, 16);
  EXPECT_EQ(kb.MaxBatchChars, 2000);
  EXPECT_EQ(kb.TopK, 4);
  EXPECT_EQ(kb.Splitter.Headers, (TextMap{{"#", "h1"}, {"##", "h2"}}));
}

TEST(Files, ModelLevelsAreKeptAsWritten) {
  const Provider p = decoded<Provider>("provider.yaml");
  const Model& chat = *p.Models[0];
  auto high = chat.LevelFields("high");
  ASSERT_TRUE(high.has_value());
  // A level maps to a set of request fields, nested ones included, and returns them unchanged.
  EXPECT_EQ(nlohmann::json(*high),
            nlohmann::json::parse(R"({"reasoning_effort":"high","thinking":{"type":"enabled"}})"));
  // An undeclared level gives no value, which is not the same as a level with no fields. The model
  // also declares "low" as its default, but an empty name does not select it.
  EXPECT_FALSE(chat.LevelFields("medium").has_value());
  EXPECT_FALSE(chat.LevelFields("").has_value());
  EXPECT_FALSE(p.Models[2]->LevelFields("low").has_value());
}

template <class T>
Result<std::vector<yaml::Note>> decode_into(std::string_view content) {
  // The decoded struct is thrown away. What matters is that each instantiation has the same
  // signature whatever T is, so the table below can store it as a function pointer.
  T target{};
  return yaml::decode_strict(content, target);
}

TEST(Files, BadFilesGiveTheirMessagesOnTheRightLine) {
  struct Case {
    const char* file;
    Result<std::vector<yaml::Note>> (*decode)(std::string_view);
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"server_unknown_key.yaml",
       decode_into<Server>,
       {"line 2: unknown key \"lissen_addr\" (known keys: listen_addr, static_dir, data_dir, frontend_mode, "
        "log_level, log_requests, log, start_timeout, lease_ttl, watch, retry, agent)",
        "line 5: unknown key \"rotate\" under log (known keys: file, console, max_size_mb, max_age_days, "
        "max_backups, compress)"}},
      {"agent_duplicate_key.yaml",
       decode_into<Agent>,
       {"line 3: duplicate key \"model\" (first given on line 1)"}},
      {"provider_wrong_kind.yaml",
       decode_into<Provider>,
       {"line 5: models[0].context_window: expected an integer, found the text \"128000\"",
        "line 6: models[0].dimensions: expected an integer, found a list"}},
      {"provider_bare_timeout.yaml",
       decode_into<Provider>,
       {"line 3: duration must be a string with a unit (e.g. 60s / 5m); bare numbers are not allowed"}},
      {"model_quoted_timeout.yaml",
       decode_into<Provider>,
       {"line 5: cannot parse duration \"60\": time: missing unit in duration \"60\""}},
      {"agent_bad_threshold.yaml",
       decode_into<Agent>,
       {"line 2: summarize_at \"101%\" must be between 1% and 100%"}},
  };
  for (const Case& c : cases) {
    // The text from fixture is a temporary that the string_view parameter looks into; it lives
    // until the end of this statement, which is long enough for the decode.
    auto r = c.decode(fixture(c.file));
    ASSERT_FALSE(r.has_value()) << c.file;
    EXPECT_EQ(problems(r.error()), c.problems) << c.file;
  }
}

TEST(Files, AnEmptyFileIsTheEmptyError) {
  auto r = decode_into<Provider>(fixture("empty.yaml"));
  ASSERT_FALSE(r.has_value());
  // An empty file has an error value of its own, so a caller can test for it without comparing
  // message text.
  EXPECT_TRUE(is(r.error(), yaml::ErrEmpty));
  EXPECT_EQ(r.error().message(), "the file is empty (or contains only comments)");
}

TEST(LenientDurations, KeepTheFieldsOwnDefaultAndNameTheKey) {
  std::vector<yaml::Note> notes;
  // The defaults have to be in place before the decode, because a lenient field falls back to the
  // value it already holds.
  const Server s = decoded<Server>("server_bad_durations.yaml", &notes, server_defaults());
  EXPECT_EQ(s.LeaseTTL.value(), 10min);
  EXPECT_EQ(s.Watch.Debounce.value(), 200ms);
  EXPECT_EQ(s.StartTimeout.value(), 2min);
  // Only the value that was read counts as set; the fallen-back ones keep their defaults unset.
  EXPECT_TRUE(s.StartTimeout.Set);
  // A reader that looked only at value() could not tell this 10min from one that was written in
  // the file.
  EXPECT_FALSE(s.LeaseTTL.Set);
  EXPECT_FALSE(s.Watch.Debounce.Set);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(
      BadDurationNotice(notes[0]),
      "lease_ttl fell back to default: duration must be a string with a unit (e.g. 60s / 5m); bare numbers "
      "are not allowed");
  EXPECT_EQ(notes[0].line, 1);
  EXPECT_EQ(
      BadDurationNotice(notes[1]),
      "watch.debounce fell back to default: cannot parse duration \"soon\": time: invalid duration \"soon\"");
  EXPECT_EQ(notes[1].line, 3);

  // A tool timeout with no default of its own stays 0, the consumer's default.
  HTTPToolsCfg h;
  // The negative value is refused, and the field falls back to the 0 it started with. The decode
  // as a whole still succeeds, with a note.
  auto r = yaml::decode_strict("timeout: -1s\n", h);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(h.Timeout.value(), 0s);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(BadDurationNotice((*r)[0]),
            "timeout fell back to default: duration \"-1s\" must not be negative");
}

// Each decode keeps its own findings, so loads running at once never see each other's.
TEST(LenientDurations, ConcurrentDecodesKeepTheirOwnNotes) {
  // content and key are taken by value, so each thread works on its own strings. The two threads
  // expect different keys, so a note that strayed from one decode into the other would show up as
  // a wrong key or a wrong count.
  const auto run = [](std::string content, std::string key, bool* right) {
    for (int i = 0; i < 300; ++i) {
      Server s = server_defaults();
      auto r = yaml::decode_strict(content, s);
      if (!r || r->size() != 1 || (*r)[0].key != key) {
        *right = false;
        return;
      }
    }
    *right = true;
  };
  bool a = false, b = false;
  std::thread ta(run, "lease_ttl: 5\n", "lease_ttl", &a);
  std::thread tb(run, "watch: {debounce: 7}\n", "watch.debounce", &b);
  // Both threads must be finished before a and b are read; each thread writes one of these flags,
  // and neither is atomic.
  ta.join();
  tb.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

TEST(Durations, StrictTable) {
  struct Case {
    const char* yaml;
    std::optional<Nanos> value;
    const char* problem;
  };
  // A number needs a unit even inside quotes, so "60" is refused, but "0" passes without one.
  // Empty and blank texts also count as 0. Blanks around a value are ignored, and units may be
  // combined: 1h30m is 90 minutes.
  const Case cases[] = {
      {"timeout: 60", std::nullopt,
       "line 1: duration must be a string with a unit (e.g. 60s / 5m); bare numbers are not allowed"},
      {"timeout: true", std::nullopt,
       "line 1: duration must be a string with a unit (e.g. 60s / 5m); bare numbers are not allowed"},
      {"timeout: \"60\"", std::nullopt,
       "line 1: cannot parse duration \"60\": time: missing unit in duration \"60\""},
      {"timeout: \"\"", Nanos(0), nullptr},
      {"timeout: \"  \"", Nanos(0), nullptr},
      {"timeout: \"0\"", Nanos(0), nullptr},
      {"timeout: -1s", std::nullopt, "line 1: duration \"-1s\" must not be negative"},
      {"timeout: 1h30m", Nanos(90min), nullptr},
      {"timeout: \" 1.5s \"", Nanos(1500ms), nullptr},
      {"timeout: 200us", Nanos(200us), nullptr},
  };
  for (const Case& c : cases) {
    Provider p;
    auto r = yaml::decode_strict(c.yaml, p);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.yaml << ": " << r.error().message();
      EXPECT_EQ(p.Timeout.value(), *c.value) << c.yaml;
    } else {
      ASSERT_FALSE(r.has_value()) << c.yaml;
      // Comparing the whole list also proves that a single bad value is reported once and not
      // repeated.
      EXPECT_EQ(problems(r.error()), std::vector<std::string>{c.problem}) << c.yaml;
    }
  }
}

TEST(Durations, MCPTable) {
  struct Case {
    const char* yaml;
    bool bad;
    Nanos value;
    const char* raw;
  };
  // This type is judged differently from the strict one above: a bad value sets Bad and leaves
  // Value at 0, and the decode succeeds. An empty text is bad here, although the strict field
  // reads it as 0. Raw keeps the text untrimmed, as in " 2m ", and is empty for a list or a map.
  const Case cases[] = {
      {"timeout: 30", true, Nanos(0), "30"},
      {"timeout: 0", false, Nanos(0), "0"},
      {"timeout: [30s]", true, Nanos(0), ""},
      {"timeout: {a: b}", true, Nanos(0), ""},
      {"timeout: soon", true, Nanos(0), "soon"},
      {"timeout: -5s", true, Nanos(0), "-5s"},
      {"timeout: \" 2m \"", false, Nanos(2min), " 2m "},
      {"timeout: \"\"", true, Nanos(0), ""},
  };
  for (const Case& c : cases) {
    MCPServerCfg m;
    auto r = yaml::decode_strict(c.yaml, m);
    ASSERT_TRUE(r.has_value()) << c.yaml << ": " << r.error().message();
    EXPECT_TRUE(m.Timeout.Declared) << c.yaml;
    EXPECT_EQ(m.Timeout.Bad, c.bad) << c.yaml;
    EXPECT_EQ(m.Timeout.Value, c.value) << c.yaml;
    EXPECT_EQ(m.Timeout.Raw, c.raw) << c.yaml;
  }
  MCPServerCfg absent;
  ASSERT_TRUE(yaml::decode_strict("command: x", absent).has_value());
  // Declared is what separates a missing timeout from "timeout: 0", since both leave Value at 0.
  EXPECT_FALSE(absent.Timeout.Declared);
}

TEST(Thresholds, Table) {
  struct Case {
    const char* yaml;
    int64_t percent, tokens;
    bool off;
    const char* problem;
  };
  // Zero, a negative number, or one of the words off, never and none in any case switches the
  // threshold off. A percentage must lie between 1 and 100, so "0%" is an error although a plain 0
  // is not. Other positive integers are token counts, and quotes or a plus sign do not change
  // that. A value fills either Percent or Tokens, and the other stays 0.
  const Case cases[] = {
      {"0", 0, 0, true, nullptr},
      {"-5", 0, 0, true, nullptr},
      {"\"0\"", 0, 0, true, nullptr},
      {"OFF", 0, 0, true, nullptr},
      {"never", 0, 0, true, nullptr},
      {"None", 0, 0, true, nullptr},
      {"75%", 75, 0, false, nullptr},
      {"75 %", 75, 0, false, nullptr},
      {"\" 100% \"", 100, 0, false, nullptr},
      {"5000", 0, 5000, false, nullptr},
      {"\"+5000\"", 0, 5000, false, nullptr},
      {"0%", 0, 0, false, "summarize_at \"0%\" must be between 1% and 100%"},
      {"101%", 0, 0, false, "summarize_at \"101%\" must be between 1% and 100%"},
      {"abc%", 0, 0, false, "cannot parse summarize_at \"abc%\": not a percentage"},
      {"lots", 0, 0, false,
       "cannot parse summarize_at \"lots\": not a token count, a percentage, or \"off\""},
      {"1.5", 0, 0, false, "summarize_at must be a token count, a percentage, or \"off\""},
      {"true", 0, 0, false, "summarize_at must be a token count, a percentage, or \"off\""},
      {"[1]", 0, 0, false, "summarize_at must be a token count, a percentage, or \"off\""},
      {"\"\"", 0, 0, false, "summarize_at must not be empty"},
      {"99999999999999999999", 0, 0, false,
       "cannot parse summarize_at: 99999999999999999999 is out of range for a 64-bit integer"},
  };
  for (const Case& c : cases) {
    Agent a;
    auto r = yaml::decode_strict(std::string("summarize_at: ") + c.yaml, a);
    if (c.problem) {
      ASSERT_FALSE(r.has_value()) << c.yaml;
      EXPECT_EQ(problems(r.error()), std::vector<std::string>{std::string("line 1: ") + c.problem}) << c.yaml;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.yaml << ": " << r.error().message();
    EXPECT_TRUE(a.SummarizeAt.Declared) << c.yaml;
    EXPECT_EQ(a.SummarizeAt.Percent, c.percent) << c.yaml;
    EXPECT_EQ(a.SummarizeAt.Tokens, c.tokens) << c.yaml;
    EXPECT_EQ(a.SummarizeAt.Off, c.off) << c.yaml;
  }
  Agent absent;
  ASSERT_TRUE(yaml::decode_strict("model: p/m", absent).has_value());
  // An agent that says nothing about the threshold can be told apart from one that turned it off,
  // which has Declared set as well.
  EXPECT_FALSE(absent.SummarizeAt.Declared);
}

TEST(ToolNames, Patterns) {
  struct Case {
    const char* entry;
    const char* name;
    bool prefix;
    const char* error;
  };
  // A single star at the end makes a prefix pattern, and the star is cut from the name: "read_*"
  // becomes "read_". A lone star is refused, because its prefix would be empty and match every
  // tool. An empty entry passes as an empty exact name, so callers have to deal with it
  // themselves.
  const Case cases[] = {
      {"read_file", "read_file", false, nullptr},
      {"", "", false, nullptr},
      {"mcp__github__*", "mcp__github__", true, nullptr},
      {"read_*", "read_", true, nullptr},
      {"*", nullptr, false,
       "\"*\" is a wildcard, not a prefix pattern; write the tools out, or use a server prefix such as "
       "\"mcp__github__*\""},
      {"a*b", nullptr, false,
       "\"a*b\" may only use a trailing \"*\"; \"mcp*foo\" reads like a wildcard but is not one"},
      {"*a", nullptr, false,
       "\"*a\" may only use a trailing \"*\"; \"mcp*foo\" reads like a wildcard but is not one"},
      {"a**", nullptr, false, "\"a**\" holds more than one \"*\"; only a trailing \"*\" is a pattern"},
  };
  for (const Case& c : cases) {
    auto r = ParseToolNamePattern(c.entry);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.entry;
      EXPECT_EQ(r.error().message(), c.error);
      // The refused rows hold a null name, which must not reach the string comparison below.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.entry;
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->prefix, c.prefix) << c.entry;
  }
}

TEST(ToolNames, MCPServerOf) {
  EXPECT_EQ(MCPServerOf("mcp__github__create_issue"), "github");
  // The server name ends at the first double underscore after "mcp__", and the rest belongs to the
  // tool.
  EXPECT_EQ(MCPServerOf("mcp__a__b__x"), "a");
  // Both the server and the tool part must be non-empty, and the separator must be two
  // underscores.
  for (const char* none : {"mcp__github__", "mcp__", "mcp_github__x", "mcp____x", "read_file"}) {
    EXPECT_EQ(MCPServerOf(none), std::nullopt) << none;
  }
}

TEST(ToolNames, FixedLists) {
  // The positions are pinned as well as the size, so inserting or moving a name in this list fails
  // here even when its length stays the same.
  EXPECT_EQ(BuiltinAndConfigToolNames.size(), 16u);
  EXPECT_EQ(BuiltinAndConfigToolNames[0], "ls");
  EXPECT_EQ(BuiltinAndConfigToolNames[9], "skill");
  EXPECT_EQ(BuiltinAndConfigToolNames[10], "config_get");
  EXPECT_EQ(BuiltinAndConfigToolNames[15], "config_write");
}

TEST(Names, Rules) {
  for (const char* good : {"deep_seek", "deepseek", "a1", "x_2_y"}) {
    EXPECT_TRUE(ValidProviderName(good)) << good;
    EXPECT_TRUE(ValidMCPServerName(good)) << good;
  }
  // A double underscore is barred because it separates the parts of a tool name: MCPServerOf would
  // read "mcp__deep__seek__x" as server "deep".
  for (const char* bad : {"deep__seek", "Deep", "deep-seek", "_x", "x_", "", "a b"}) {
    EXPECT_FALSE(ValidProviderName(bad)) << bad;
    EXPECT_FALSE(ValidMCPServerName(bad)) << bad;
  }
  // Skill names may also use hyphens, but a separator may not be doubled where hyphens are
  // concerned, nor may a hyphen stand at either end.
  for (const char* good : {"my-skill", "my_skill", "a", "a-b_c"}) EXPECT_TRUE(ValidSkillName(good)) << good;
  for (const char* bad : {"my--skill", "-x", "x-", "My", "", "a.b"}) EXPECT_FALSE(ValidSkillName(bad)) << bad;
}

TEST(Models, EmbeddingIsExact) {
  Model m;
  m.Kind = "embedding";
  EXPECT_TRUE(m.IsEmbedding());
  // Case counts: any other spelling of the kind makes the model an ordinary one, without an error.
  m.Kind = "Embedding";
  EXPECT_FALSE(m.IsEmbedding());
  m.Kind = "";
  EXPECT_FALSE(m.IsEmbedding());
}

}  // namespace
}  // namespace tessarune::decl
