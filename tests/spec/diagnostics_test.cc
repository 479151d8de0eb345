/*
 * Checks the issues a configuration service reports, both for the tree on disk and for a draft of
 * one file that has not been saved. Each test sets up a temporary tree and its environment, makes
 * a service over it, and calls Check or Diagnostics; issues are then flattened to one string each
 * and compared. A draft is judged together with the other files of the tree, so it can raise
 * issues in files it does not touch. The last two tests cover how a message is split into line and
 * text, and the JSON form of the result.
 */
#include <gtest/gtest.h>

#include "spec/service.h"
#include "tree.h"

namespace tessarune::spec {
namespace {

using testing::agent;
using testing::Tree;
using Strings = std::vector<std::string>;

// A tree that validates without a single notice: main delegating to a and b, one provider whose
// key is set.
struct QuietTree : Tree {
  QuietTree() {
    // The variable name follows from the file name: llm/p.yaml takes its key from LLM_P_API_KEY.
    // Without it the tree would give a notice, and the tests could no longer start from an empty
    // list.
    env.set("LLM_P_API_KEY", "k");
    put("llm/p.yaml", kProvider);
    // The prompt delegates to a and b, so a draft that replaces this file has to keep both names
    // valid.
    put("agents/main.md", agent("model: p/chat\nsubagents: [a, b]\ntools: [task, read_file]"));
    put("agents/a.md", agent("model: p/mini\ntools: [read_file]"));
    put("agents/b.md", agent("model: p/mini"));
  }
  // It declares two models because the agents use both: main runs on chat, a and b on mini. A
  // draft that drops mini therefore affects two agents at once.
  static constexpr const char* kProvider =
      "type: openai_compat\n"
      "base_url: http://127.0.0.1:1/v1\n"
      "models:\n"
      "  - id: chat\n"
      "    context_window: 1000\n"
      "    reasoning:\n"
      "      low: {reasoning_effort: low}\n"
      "      high: {reasoning_effort: high}\n"
      "  - id: mini\n"
      "    context_window: 1000\n";
};

std::string describe(const Issue& i) {
  // The path comes first and may be empty, so an issue that belongs to no file starts with a bar.
  return fmt::format("{}|{}|{}|{}", i.Path, i.Line, i.Severity, i.Message);
}

Strings describe(const std::vector<Issue>& issues) {
  Strings out;
  for (const Issue& i : issues) out.push_back(describe(i));
  return out;
}

TEST(Diagnostics, ATableOfDrafts) {
  struct Case {
    const char* name;
    const char* path;
    std::string content;
    bool ok;
    Strings issues;  // each "path|line|severity|message"; a message ending in "…" is a prefix
  };
  // The ellipsis ends the part that is compared, so the list of known keys can grow without
  // breaking these rows.
  const std::string unknown_key_bogus = "unknown key \"bogus\" (known keys: …";
  const Case cases[] = {
      {"a valid draft",
       "agents/main.md",
       agent("model: p/chat\nsubagents: [a, b]\ntools: [task, read_file, grep]"),
       true,
       {}},
      {"a bad front-matter key, shifted by the lines in front of the opening ---",
       "agents/main.md",
       "\n\n---\nmodel: p/chat\nsubagents: [a, b]\nbogus: 1\n---\nMain.\n",
       false,
       {"agents/main.md|6|error|" + unknown_key_bogus}},
      {"without lines in front the reader's line stands",
       "agents/a.md",
       "---\nmodel: p/mini\nbogus: 1\n---\nA.\n",
       false,
       {"agents/a.md|3|error|" + unknown_key_bogus}},
      {"every problem of one file, in file order",
       "llm/p.yaml",
       "type: openai_compat\nbase_url: http://h/v1\nextra_key: 1\nmodels:\n  - id: chat\n    colour: red\n",
       false,
       {"llm/p.yaml|3|error|unknown key \"extra_key\" (known keys: …",
        "llm/p.yaml|6|error|unknown key \"colour\" under models[0] (known keys: …"}},
      {"a syntax error keeps its line without the reader's prefix",
       "llm/p.yaml",
       "type: openai_compat\nbase_url: http://h/v1\nmodels: [\n",
       false,
       {"llm/p.yaml|4|error|…"}},
      {"an indented first line does not leave the keys after it unread",
       "agents/a.md",
       "---\n  model: p/mini\ntools: [read_file]\nbogus: 1\n---\nA.\n",
       false,
       {"agents/a.md|3|error|this line lies outside the document, which ended on an earlier line: a file's "
        "top-level keys must all start in the same column"}},
      {"an unclosed quote does not swallow the lines after it",
       "tools/http.yaml",
       "methods: [get]\ntimeout: \"30s\nbogus: 1\n",
       false,
       {"tools/http.yaml|2|error|a quoted value is never closed: the closing quote is missing"}},
      {"an unclosed front matter",
       "agents/a.md",
       "---\nmodel: p/mini\n",
       false,
       {"agents/a.md|0|error|frontmatter closing delimiter not found"}},
      {"a file of only comments",
       "tools/http.yaml",
       "# nothing here yet\n",
       false,
       {"tools/http.yaml|0|error|the file is empty (or contains only comments)"}},
      {"a validation error that names its file",
       "agents/main.md",
       agent("model: p/chat\nsubagents: [a, b]\nreasoning: max"),
       false,
       {"agents/main.md|0|error|agents/main.md: reasoning \"max\" is not declared by p/chat — the model "
        "declares: high, low"}},
      {"a validation error that names no file",
       "agents/main.md",
       agent("model: p/chat\nsubagents: [a, ghost]"),
       false,
       {"|0|error|agent main subagents references unknown \"ghost\" (declared: a, b, main)"}},
      {"a notice is a hint and the draft passes",
       "agents/a.md",
       agent("model: p/mini\ntools: [no_such_tool]"),
       true,
       {"agents/a.md|0|hint|tools names \"no_such_tool\", which is not a tool that exists — the built-in "
        "tools "
        "are …"}},
      {"a blank api_key line comes first, at its line",
       "llm/p.yaml",
       "type: openai_compat\nbase_url: http://h/v1\nmodels:\n  - {id: chat, context_window: 1000}\n"
       "  - {id: mini, context_window: 1000}\napi_key:\n",
       false,
       {"llm/p.yaml|6|error|`api_key` is no longer read — the key of \"p\" comes from LLM_P_API_KEY (or from "
        "the "
        "keyring entry llm:p); delete this line"}},
      {"a set api_key is refused by the loader as well",
       "llm/p.yaml",
       "type: openai_compat\napi_key: sk-123\nbase_url: http://h/v1\n",
       false,
       {"llm/p.yaml|2|error|`api_key` is no longer read — …",
        "llm/p.yaml|0|error|llm/p.yaml: `api_key` is no longer read — the key comes from LLM_P_API_KEY (or "
        "from "
        "the keyring entry llm:p); delete this line"}},
      {"a provider that drops a model two agents use",
       "llm/p.yaml",
       "type: openai_compat\nbase_url: http://h/v1\nmodels:\n  - {id: chat, context_window: 1000}\n",
       false,
       {"agents/a.md|0|hint|agent a references model p/mini which is not declared under llm/; the agent is "
        "left "
        "out",
        "agents/b.md|0|hint|agent b references model p/mini which is not declared under llm/; the agent is "
        "left "
        "out",
        "llm/p.yaml|0|error|the change would leave the agent \"a\" out of the tree: the model p/mini is not "
        "declared under llm/",
        "llm/p.yaml|0|error|the change would leave the agent \"b\" out of the tree: the model p/mini is not "
        "declared under llm/"}},
  };
  QuietTree t;
  // One service handles all the drafts. That works because a draft is never stored, so no row can
  // influence the next.
  auto svc = t.service();
  const spec::Diagnostics disk = svc->Check();
  ASSERT_TRUE(disk.OK);
  // The starting tree must have no issues of its own; otherwise those below could not be put down
  // to the draft.
  ASSERT_EQ(describe(disk.Issues), Strings{});
  const std::string main_before = t.read("agents/main.md");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = svc->Diagnostics(c.path, c.content);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->OK, c.ok);
    const Strings got = describe(d->Issues);
    // The counts must match before the loop, which uses the same index for both lists.
    ASSERT_EQ(got.size(), c.issues.size()) << fmt::format("{}", fmt::join(got, "\n"));
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string& want = c.issues[i];
      if (want.ends_with("…")) {
        // The ellipsis takes several bytes in UTF-8, so its size is measured and not taken as 1. A
        // row ending in "error|…" thus fixes path, line and severity and leaves the message open.
        EXPECT_TRUE(got[i].starts_with(want.substr(0, want.size() - std::string("…").size()))) << got[i];
      } else {
        EXPECT_EQ(got[i], want);
      }
    }
    for (const Issue& i : d->Issues) EXPECT_FALSE(i.Message.starts_with("yaml: ")) << i.Message;
    // The version describes the tree on disk, so it does not change with the draft.
    EXPECT_EQ(d->ConfigVersion, svc->Fingerprint());
  }
  // Nothing was written.
  EXPECT_EQ(t.read("agents/main.md"), main_before);
  // Two rows drafted this file, which the tree never had, so its absence shows that checking does
  // not create files.
  EXPECT_FALSE(fs::exists(t.at("tools/http.yaml")));
  EXPECT_TRUE(svc->DrainMarks().empty());
}

TEST(Diagnostics, RefusesWhatTheWriteGateRefuses) {
  QuietTree t;
  auto svc = t.service();
  auto d = svc->Diagnostics("server/config.yaml", "listen_addr: x\n");
  // A refused path is an error of the call itself and not a result with issues in it, so callers
  // have to handle both outcomes.
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(IsWriteError(d.error(), KindPathInvalid)) << d.error().message();
  EXPECT_FALSE(svc->Diagnostics("agents/../x.md", "").has_value());
}

// Through the read gate a server/ draft is checked like any other file, and still written nowhere.
TEST(Diagnostics, TheReadGateChecksServerFiles) {
  QuietTree t;
  auto svc = t.service();
  const auto read = Service::DraftGate::read;
  // The same path is refused by the default gate in the test above; the third argument is what
  // lets it through.
  auto good = svc->Diagnostics("server/config.yaml", "listen_addr: 127.0.0.1:9000\n", read);
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_TRUE(good->OK);
  auto bad = svc->Diagnostics("server/config.yaml", "listen_addr: x\nbogus: 1\n", read);
  ASSERT_TRUE(bad.has_value()) << bad.error().message();
  EXPECT_FALSE(bad->OK);
  // Stops the test before the first element is read from an empty list.
  ASSERT_FALSE(bad->Issues.empty());
  EXPECT_EQ(bad->Issues[0].Path, "server/config.yaml");
  EXPECT_EQ(bad->Issues[0].Line, 2);
  EXPECT_FALSE(fs::exists(t.at("server/config.yaml")));
  // The read gate is wider but still checks paths: one that climbs out with ".." is refused with
  // the same kind of error.
  auto outside = svc->Diagnostics("agents/../x.md", "", read);
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(IsWriteError(outside.error(), KindPathInvalid));
}

TEST(Check, AnEmptyRootMissesItsMainAgent) {
  Tree t;
  auto svc = t.service();
  const spec::Diagnostics d = svc->Check();
  EXPECT_FALSE(d.OK);
  EXPECT_EQ(describe(d.Issues),
            (Strings{"agents/main.md|0|error|agents/main.md does not exist or could not be "
                     "parsed"}));
  EXPECT_EQ(d.ConfigVersion, svc->Fingerprint());
  // An empty root still has a version of full length, so callers need no special case for it.
  EXPECT_EQ(d.ConfigVersion.size(), 64u);
}

TEST(Check, ReportsNoticesAsHintsOnlyForATreeThatValidates) {
  QuietTree t;
  // The second variable is removed so that no keyring can be reached through the session bus, as
  // the wording of the hint depends on that. Both are unset before the service is made.
  t.env.unset("LLM_P_API_KEY").unset("DBUS_SESSION_BUS_ADDRESS");
  auto svc = t.service();
  const spec::Diagnostics d = svc->Check();
  EXPECT_TRUE(d.OK);
  EXPECT_EQ(
      describe(d.Issues),
      (Strings{"llm/p.yaml|0|hint|no key for this provider: LLM_P_API_KEY is not set and the keyring is not "
               "available on this machine; calls to this endpoint will fail with 401 Unauthorized"}));
  // Once validation fails, its error stands alone.
  t.put("agents/b.md", agent("model: p/mini\nsubagents: [b]"));
  // The same service sees the changed file, so Check reads the tree anew. The key is still
  // missing, but its hint is held back while there is a validation error.
  EXPECT_EQ(describe(svc->Check().Issues), (Strings{"|0|error|subagents contains a cycle: b → b"}));
}

TEST(Issues, ReadTheLineSegmentOfAMessage) {
  struct Case {
    std::string message;
    int shift;
    std::string want;  // "line|message"
  };
  // The shift is added to the line that was found, so 4 with a shift of 2 gives 6, and a message
  // with no line starts from 0. The "yaml: " prefix is removed on either side of the line segment.
  // A number too large to hold counts as 0, but its segment is still cut from the text.
  const Case cases[] = {
      {"line 4: unknown key \"x\"", 0, "4|unknown key \"x\""},
      {"line 4: unknown key \"x\"", 2, "6|unknown key \"x\""},
      {"yaml: line 3: did not find expected node content", 0, "3|did not find expected node content"},
      {"  yaml: something broke  ", 1, "1|something broke"},
      {"line 2: yaml: bad", 0, "2|bad"},
      {"missing type", 0, "0|missing type"},
      {"deadline 2: no line here", 0, "0|deadline 2: no line here"},  // "line" must stand alone
      {"line 99999999999999999999: too far", 0, "0|too far"},
  };
  for (const Case& c : cases) {
    const Issue i = yamlIssue("llm/p.yaml", c.message, c.shift);
    EXPECT_EQ(fmt::format("{}|{}", i.Line, i.Message), c.want) << c.message;
    EXPECT_EQ(i.Path, "llm/p.yaml");
    EXPECT_EQ(i.Severity, "error");
  }
}

TEST(Issues, TheirJSON) {
  // The first issue has no path and the second has one, to show both forms side by side.
  spec::Diagnostics d{false, {{"", 0, "error", "no file"}, {"agents/a.md", 3, "hint", "h"}}, "v"};
  // An empty path is left out of the object, while a line of 0 is still written. The comparison is
  // on text, so the order of the keys is fixed too.
  EXPECT_EQ(json::encode(json::Ordered(d)),
            R"({"ok":false,"issues":[{"line":0,"severity":"error","message":"no file"},)"
            R"({"path":"agents/a.md","line":3,"severity":"hint","message":"h"}],"configVersion":"v"})");
  // A default result counts as passed, and its issues are an empty array, not null or a missing
  // key.
  EXPECT_EQ(json::encode(json::Ordered(spec::Diagnostics{})),
            R"({"ok":true,"issues":[],"configVersion":""})");
}

}  // namespace
}  // namespace tessarune::spec
