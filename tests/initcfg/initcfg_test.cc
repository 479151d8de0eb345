/*
 * Runs BuildPlan and Plan::Apply on configuration roots in temporary directories and compares the
 * outcome with the templates under files/. BuildPlan reads the tree through a spec::Service, picks
 * a model and returns the files to write, those skipped, notes and key hints, without touching the
 * disk. Apply then hands the files to the same service as one batch and brings Files and Skipped
 * in line with what it did. Because the two steps are separate, some tests change the tree between
 * them. Check and Load of the service finally tell whether the written tree is usable.
 */
#include "initcfg/initcfg.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "spec/loaders.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "yaml/yaml.h"

namespace tessarune::initcfg {
namespace {

using Strings = std::vector<std::string>;

// Formed by joining string literals, so the build must define TESSARUNE_SOURCE_DIR as a quoted
// path. The expected texts come from the real templates, so editing a template needs no change to
// the comparisons with source().
const std::string kSourceTree = TESSARUNE_SOURCE_DIR "/files";
// The last of the notes in the plans compared here, even when server/config.yaml is skipped
// because it exists.
constexpr const char* kServerNote =
    "server/ is not hot-reloaded — it configures the process, so it takes effect on the next start";

// A configuration root of its own, with no provider key in the environment and no keyring.
struct Root {
  // A key in the developer's environment would change the results: the tests compare EnvHint and
  // the hint about a missing key word for word. A test with another provider name should add its
  // variable here. dir and env are members, so they exist before this body runs.
  Root() {
    for (const char* v : {"LLM_DEEPSEEK_API_KEY", "LLM_OPENAI_API_KEY", "LLM_ACME_API_KEY", "LLM_P_API_KEY",
                          "AGENTKIT_SKILLS_DIR"}) {
      env.unset(v);
    }
  }
  // Names the root without creating anything in it. put and read spell out the same "configs"
  // prefix relative to dir, so the three must change together.
  std::string root() const { return dir / "configs"; }
  std::string at(std::string_view rel) const { return path::join(root(), rel); }
  void put(std::string_view rel, std::string_view content) const {
    dir.write(path::join("configs", rel), content);
  }
  std::string read(std::string_view rel) const { return dir.read(path::join("configs", rel)); }
  // The project directory lies beside the configuration root, not inside it. Each call builds a
  // new service, and the tests keep one for both the plan and its Apply.
  std::shared_ptr<spec::Service> service() const {
    return spec::NewServiceAt(root(), dir / "project").value();
  }

  ::tessarune::testing::TempDir dir;
  ::tessarune::testing::ScopedEnv env;
};

// Returns a template as stored, with its placeholders still unfilled.
std::string source(std::string_view rel) {
  return fs::read_file(path::join(kSourceTree, rel)).value();
}

// Keeps the order of the files, so comparing the result also pins the order in which they are
// planned.
Strings rels(const std::vector<spec::File>& files) {
  Strings out;
  for (const spec::File& f : files) out.push_back(f.Rel);
  return out;
}

// Writes one "path|line|severity|message" row per finding. It serves as an expected value and as
// the text shown when a check fails.
std::string issues(const spec::Diagnostics& d) {
  Strings out;
  for (const spec::Issue& i : d.Issues)
    out.push_back(fmt::format("{}|{}|{}|{}", i.Path, i.Line, i.Severity, i.Message));
  return text::join(out, "\n");
}

// Every file under the root with its content and modification time.
std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> snapshot(
    const std::string& root) {
  // The modification time is stored next to the content so that rewriting a file with identical
  // bytes still counts as a change. A map keyed by path makes two snapshots comparable whatever
  // order the directory is walked in.
  std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file())
      out[e.path().string()] = {fs::read_file(e.path().string()).value(), e.last_write_time()};
  }
  return out;
}

const Strings kAgents = {"agents/agent-expert.md", "agents/main.md", "agents/skill-expert.md",
                         "agents/task.md"};
const Strings kSkills = {
    "skills/tessarune-agent-authoring/SKILL.md", "skills/tessarune-config-edit/SKILL.md",
    "skills/tessarune-config-map/SKILL.md",      "skills/tessarune-config-templates/SKILL.md",
    "skills/tessarune-config-validate/SKILL.md",
};
// Not in path order: kb.yaml stands before filesystem.yaml. Plans list the tools by path, which is
// why the tests compare against sorted(kTools).
const Strings kTools = {"tools/config.yaml", "tools/kb.yaml",         "tools/filesystem.yaml",
                        "tools/http.yaml",   "tools/web_search.yaml", "tools/wikipedia.yaml"};
const Strings kMcps = {"mcps/deepwiki.yaml", "mcps/fetch.yaml", "mcps/time.yaml"};

Strings concat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const Strings& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sorts the copy it receives by value, so the shared constant passed in stays as it is.
Strings sorted(Strings s) {
  std::ranges::sort(s);
  return s;
}

// The front matter of a skill file, as the skill loader reads it.
struct SkillFront {
  std::string name, description, context, agent, model;
};
void yaml_keys(yaml::Fields<SkillFront>& f) {
  f("name", &SkillFront::name)("description", &SkillFront::description)("context", &SkillFront::context)(
      "agent", &SkillFront::agent)("model", &SkillFront::model);
}

TEST(StarterTree, WrittenToAnEmptyRootLoadsAndValidates) {
  Root r;
  auto svc = r.service();
  // After the service come the model, the provider, the base URL, the no-tools switch and the
  // force switch. With none of the first three given on an empty root, the built-in default is
  // chosen.
  Plan plan = BuildPlan(*svc, "", "", "", false, false).value();
  EXPECT_EQ(plan.Dir, r.root());
  EXPECT_EQ(plan.Model, "deepseek/deepseek-flash");
  // The whole starter tree in planned order: 4 agents, 5 skills, 1 provider, 6 tools, 3 MCP
  // servers and the server file, 20 in all. Later tests rely on that total.
  const Strings want =
      concat({kAgents, kSkills, {"llm/deepseek.yaml"}, sorted(kTools), kMcps, {"server/config.yaml"}});
  EXPECT_EQ(rels(plan.Files), want);
  EXPECT_TRUE(plan.Skipped.empty());
  EXPECT_EQ(plan.Notes, Strings{kServerNote});
  EXPECT_EQ(plan.EnvHint, "LLM_DEEPSEEK_API_KEY");
  EXPECT_EQ(plan.SecretHint, "llm:deepseek");
  EXPECT_FALSE(fs::exists(r.at("agents")));  // planning writes nothing

  // Nothing in the root stood in the way, so the list of files must read the same after Apply as
  // before it.
  ASSERT_TRUE(plan.Apply(*svc).has_value());
  EXPECT_EQ(rels(plan.Files), want);

  // Each written file is its source under files/, with the placeholders filled in.
  for (const std::string& rel : want) {
    std::string expected = source(rel);
    // Agents take the full reference with its provider, while the provider file takes the bare
    // model id. In the provider template the text after the bar is the default, as in
    // {{model|deepseek-flash}}. The remaining files have no placeholders and must match their
    // source byte for byte.
    if (rel.starts_with("agents/")) {
      expected = text::replace_all(expected, "\"{{model}}\"", "\"deepseek/deepseek-flash\"");
    } else if (rel == "llm/deepseek.yaml") {
      expected = text::replace_all(expected, "{{base_url|https://api.deepseek.com/v1}}",
                                   "https://api.deepseek.com/v1");
      expected = text::replace_all(expected, "{{model|deepseek-flash}}", "deepseek-flash");
    }
    EXPECT_EQ(r.read(rel), expected) << rel;
    // The comparison above would also pass if a placeholder this test does not know were left in
    // both texts, so the written file is searched for an opening brace pair as well.
    EXPECT_EQ(r.read(rel).find("{{"), std::string::npos) << rel;
  }

  // The tree loads and validates; the only finding is the key nobody has stored yet.
  const spec::Diagnostics check = svc->Check();
  // A finding of severity "hint" leaves OK true. The exact text below depends on Root having
  // cleared the key variables and on there being no keyring.
  EXPECT_TRUE(check.OK);
  EXPECT_EQ(
      issues(check),
      "llm/deepseek.yaml|0|hint|no key for this provider: LLM_DEEPSEEK_API_KEY is not set and the keyring is "
      "not available on this machine; calls to this endpoint will fail with 401 Unauthorized");
  spec::ConfigPtr cfg = svc->Load().value();
  EXPECT_EQ(cfg->AgentNames(), (Strings{"agent-expert", "main", "skill-expert", "task"}));
  EXPECT_TRUE(cfg->LeftOut().empty());
  EXPECT_EQ(cfg->MaxDepth(), 1);

  // main at level 0 with the three experts at level 1, who delegate to nobody.
  const auto specs = cfg->AgentSpecs().value();
  // main refers into specs, which therefore has to stay alive for the checks that follow. The
  // order of Sub is compared too, and it is not alphabetical.
  const decl::SubAgentSpec& main = specs.at("main");
  Strings experts;
  for (const decl::SubAgentSpec& s : main.Sub) {
    experts.push_back(s.ID);
    EXPECT_TRUE(s.Sub.empty()) << s.ID;
  }
  EXPECT_EQ(experts, (Strings{"skill-expert", "agent-expert", "task"}));
  for (const auto& [id, a] : cfg->Agents) {
    EXPECT_EQ(a.ModelRef, "deepseek/deepseek-flash") << id;
    EXPECT_EQ(a.Skills,
              (Strings{"tessarune-config-map", "tessarune-config-edit", "tessarune-config-templates",
                       "tessarune-config-validate", "tessarune-agent-authoring"}))
        << id;
    EXPECT_FALSE(a.Instruction.empty()) << id;
    // The knowledge base is off, as the empty CorpusDir below confirms, so no agent may list one
    // of its tools.
    for (const std::string& tool : a.Tools) EXPECT_FALSE(tool.starts_with("kb_")) << id << ": " << tool;
    // Delegation belongs to main alone: it is the one agent with subagents, and the one that lists
    // the tool "task", exactly once. That tool shares its name with the agent "task" but is a
    // separate thing.
    EXPECT_EQ(a.SubAgents.empty(), id != "main") << id;
    EXPECT_EQ(std::ranges::count(a.Tools, "task"), id == "main" ? 1 : 0) << id;
  }
  // An agent keeps the servers in the order its file gives them, while MCPServersInUse returns
  // them sorted.
  EXPECT_EQ(cfg->Agents.at("task").MCPServers, (Strings{"fetch", "time", "deepwiki"}));
  EXPECT_EQ(cfg->MCPServersInUse(), (Strings{"deepwiki", "fetch", "time"}));
  EXPECT_EQ(cfg->KB.CorpusDir, "");  // the knowledge base is off
  EXPECT_EQ(cfg->Tools.Config->Allows,
            (Strings{"config_get", "config_validate", "config_template", "config_notices", "config_tier"}));
  EXPECT_EQ(cfg->ReasoningLevels().at("deepseek/deepseek-flash"), (Strings{"high", "low", "max", "off"}));

  // Every MCP file names its server's own tools, never the exposed mcp__ names.
  for (const auto& [name, server] : cfg->MCPs) {
    EXPECT_FALSE(server.Allows.empty()) << name;
    for (const std::string& t : server.Allows) EXPECT_FALSE(t.starts_with("mcp__")) << name << ": " << t;
  }
  // Every skill names its folder, says when to load it and is inline.
  for (const std::string& rel : kSkills) {
    const spec::Frontmatter split = spec::splitFrontmatter(r.read(rel)).value();
    SkillFront front;
    ASSERT_TRUE(yaml::decode_strict(split.front, front).has_value()) << rel;
    // Splitting "skills/tessarune-config-map/SKILL.md" at the slashes puts the folder name at
    // index 1.
    EXPECT_EQ(front.name, text::split(rel, "/")[1]) << rel;
    EXPECT_TRUE(front.description.starts_with("Load this ")) << rel;
    EXPECT_EQ(front.context, "inline") << rel;
    // A floor on the length, so that a skill with good front matter but a stub for a body is
    // noticed.
    EXPECT_GT(split.body.size(), 1000u) << rel;
  }
  // The manifest of the loaded tree must hold one item for each written file.
  EXPECT_EQ(svc->Manifest(cfg.get()).value().Items.size(), want.size());

  // A draft of the written main agent, with a blank line in front and a bad key in its front
  // matter, is reported at that key's line of the whole file.
  const Strings lines = text::split(r.read("agents/main.md"), "\n");
  const auto at = std::ranges::find(lines, "max_iterations: 60");
  ASSERT_NE(at, lines.end());
  // Copies the lines up to and including max_iterations. lines is const, so the iterator at stays
  // valid while draft grows.
  Strings draft(lines.begin(), at + 1);
  draft.insert(draft.begin(), "");
  draft.push_back("colour: red");
  const int bad_line = static_cast<int>(draft.size());
  draft.insert(draft.end(), at + 1, lines.end());
  const spec::Diagnostics d = svc->Diagnostics("agents/main.md", text::join(draft, "\n")).value();
  EXPECT_FALSE(d.OK);
  // Exactly one finding. An offset error that ignored the leading blank line, or counted from the
  // start of the front matter, would show in the line number below.
  ASSERT_EQ(d.Issues.size(), 1u) << issues(d);
  EXPECT_EQ(d.Issues[0].Path, "agents/main.md");
  EXPECT_EQ(d.Issues[0].Line, bad_line);
  EXPECT_TRUE(d.Issues[0].Message.starts_with("unknown key \"colour\"")) << d.Issues[0].Message;
}

TEST(StarterTree, WrittenTwiceTheSecondRunChangesNothing) {
  Root r;
  auto svc = r.service();
  Plan first = BuildPlan(*svc, "", "", "", false, false).value();
  ASSERT_TRUE(first.Apply(*svc).has_value());
  (void)svc->DrainMarks();
  // Taken after the marks of the first run were drained, so a mark found at the end can come from
  // the second run alone.
  const auto before = snapshot(r.root());

  Plan second = BuildPlan(*svc, "", "", "", false, false).value();
  EXPECT_TRUE(second.Files.empty());
  // The agents and the provider file are not listed as skipped. They are left out as a group
  // because main and the model are declared, and the notes say so instead.
  EXPECT_EQ(second.Skipped, concat({kSkills, sorted(kTools), kMcps, {"server/config.yaml"}}));
  EXPECT_EQ(
      second.Notes,
      (Strings{"agent \"main\" is already declared; it is kept as is",
               "model \"deepseek/deepseek-flash\" is already declared; it is reused as is", kServerNote}));
  EXPECT_EQ(second.Model, "deepseek/deepseek-flash");
  // Both hints are empty because a reused model brings no new provider file whose key would have
  // to be stored.
  EXPECT_EQ(second.EnvHint, "");
  EXPECT_EQ(second.SecretHint, "");
  // Applying a plan without files succeeds and must leave even the modification times alone.
  ASSERT_TRUE(second.Apply(*svc).has_value());
  EXPECT_TRUE(second.Files.empty());
  EXPECT_EQ(snapshot(r.root()), before);
  EXPECT_TRUE(svc->DrainMarks().empty());
}

TEST(StarterTree, ForceRewritesWhatExists) {
  Root r;
  auto svc = r.service();
  ASSERT_TRUE(BuildPlan(*svc, "", "", "", false, false).value().Apply(*svc).has_value());
  r.put("tools/http.yaml", "methods: [get, post]\n");
  // The edited http.yaml is listed as skipped without force and planned with it. Neither plan has
  // changed the disk yet; the overwrite happens in Apply below.
  Plan kept = BuildPlan(*svc, "", "", "", false, false).value();
  EXPECT_TRUE(std::ranges::count(kept.Skipped, "tools/http.yaml"));
  Plan forced = BuildPlan(*svc, "", "", "", false, true).value();
  // The agent and provider files are still not planned: main and the model are declared.
  EXPECT_EQ(rels(forced.Files), concat({kSkills, sorted(kTools), kMcps, {"server/config.yaml"}}));
  EXPECT_TRUE(forced.Skipped.empty());
  ASSERT_TRUE(forced.Apply(*svc).has_value());
  EXPECT_EQ(r.read("tools/http.yaml"), source("tools/http.yaml"));
}

// Leaving out the tool files must not break the rest: the agents are still written with their tool
// lists, and the tree has to validate without a tools/ folder.
TEST(StarterTree, NoToolsLeavesToolsUnwritten) {
  Root r;
  auto svc = r.service();
  Plan plan = BuildPlan(*svc, "", "", "", true, false).value();
  for (const spec::File& f : plan.Files) EXPECT_FALSE(f.Rel.starts_with("tools/")) << f.Rel;
  EXPECT_EQ(plan.Notes, (Strings{"tools/ was skipped (--no-tools leaves the tool configurations unwritten)",
                                 kServerNote}));
  ASSERT_TRUE(plan.Apply(*svc).has_value());
  EXPECT_TRUE(svc->Check().OK) << issues(svc->Check());
}

TEST(ModelChoice, FromArgumentsOnAnEmptyRoot) {
  struct Case {
    const char* name;
    std::string model, provider, base_url;
    std::string want;  // the chosen reference and the provider file, or the error
    std::string provider_file_has = "";
  };
  // A reference splits at its first slash, so "acme/big/v2" means provider acme with the model id
  // "big/v2". A provider without its own template uses llm/_generic.yaml, which has no default
  // endpoint and no default model; both then have to be given. A model and a provider may be
  // passed together as long as they name the same provider.
  const Case cases[] = {
      {"the default provider", "", "", "", "deepseek/deepseek-flash llm/deepseek.yaml",
       "base_url: \"https://api.deepseek.com/v1\""},
      {"a base URL for the default provider", "", "", "http://gw/v1",
       "deepseek/deepseek-flash llm/deepseek.yaml", "base_url: \"http://gw/v1\""},
      {"openai without a model", "", "openai", "", "openai/gpt-4o llm/openai.yaml", "  - id: \"gpt-4o\"\n"},
      {"a model of a vendor template", "deepseek/deepseek-pro", "", "",
       "deepseek/deepseek-pro llm/deepseek.yaml", "  - id: \"deepseek-pro\"\n"},
      {"a provider and a model that agree", "openai/o3", "openai", "", "openai/o3 llm/openai.yaml",
       "  - id: \"o3\"\n"},
      {"a provider without a template, with a model and an endpoint", "acme/big/v2", "", "http://acme/v1",
       "acme/big/v2 llm/acme.yaml", "  - id: \"big/v2\"\n"},
      {"a provider without a template and no model", "", "acme", "",
       "init: --model is required for provider \"acme\": it has no built-in default model"},
      {"a provider without a template and no endpoint", "acme/m", "", "",
       "init: template llm/_generic.yaml: templates: the template needs a value for \"base_url\""},
      {"a model without its provider", "deepseek", "", "",
       "init: invalid --model \"deepseek\": model ref \"deepseek\" is missing the provider prefix; expected "
       "<provider>/<model>"},
      {"a model with an empty part", "/m", "", "",
       "init: invalid --model \"/m\": model ref \"/m\" has an empty provider or model"},
      {"a model and a provider that disagree", "openai/gpt-4o", "deepseek", "",
       "init: --model \"openai/gpt-4o\" and --provider \"deepseek\" disagree; give one or the other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh root, since the tree applied by the previous one would declare a
    // model and change the choice.
    Root r;
    auto svc = r.service();
    auto plan = BuildPlan(*svc, c.model, c.provider, c.base_url, false, false);
    // Rows that expect an error end here. If such a row did produce a plan, the comparison of
    // model and provider file below would fail against the error text.
    if (!plan) {
      EXPECT_EQ(plan.error().message(), c.want);
      continue;
    }
    // Stays empty when no provider file is planned, and the comparison with want then fails.
    std::string provider_file;
    for (const spec::File& f : plan->Files) {
      if (!f.Rel.starts_with("llm/")) continue;
      provider_file = f.Rel;
      EXPECT_NE(f.Content.find(c.provider_file_has), std::string::npos) << f.Content;
    }
    EXPECT_EQ(plan->Model + " " + provider_file, c.want);
    for (const spec::File& f : plan->Files) {
      if (f.Rel.starts_with("agents/")) {
        // Matches the closing quote and the newline as well, so a longer model name that merely
        // begins the same way does not count.
        EXPECT_NE(f.Content.find("model: \"" + plan->Model + "\"\n"), std::string::npos) << f.Rel;
      }
    }
    // The plan is a tree that loads.
    ASSERT_TRUE(plan->Apply(*svc).has_value());
    EXPECT_TRUE(svc->Check().OK) << issues(svc->Check());
  }
}

// The file lists the embedding model e first, so taking the first entry would be wrong. m has no
// kind and counts as a chat model.
TEST(ModelChoice, ADeclaredChatModelIsReused) {
  Root r;
  r.put("llm/p.yaml",
        "type: openai_compat\nbase_url: http://h/v1\nmodels:\n  - {id: e, kind: embedding}\n"
        "  - {id: m, context_window: 1000}\n");
  auto svc = r.service();
  Plan plan = BuildPlan(*svc, "", "", "", false, false).value();
  EXPECT_EQ(plan.Model, "p/m");
  EXPECT_EQ(plan.Notes, (Strings{"model \"p/m\" is already declared; it is reused as is", kServerNote}));
  EXPECT_EQ(plan.EnvHint, "");
  for (const spec::File& f : plan.Files) EXPECT_FALSE(f.Rel.starts_with("llm/")) << f.Rel;
  ASSERT_TRUE(plan.Apply(*svc).has_value());
  spec::ConfigPtr cfg = svc->Load().value();
  // Reuse has to reach the agents too: the written task agent refers to p/m and not to the
  // built-in default.
  EXPECT_EQ(cfg->Agents.at("task").ModelRef, "p/m");
  // A named model that the tree declares is reused too, whatever the provider templates say.
  Plan named = BuildPlan(*svc, "p/m", "", "", false, false).value();
  EXPECT_EQ(named.Model, "p/m");
  // Empty because the first Apply has already written everything else, not because naming a model
  // limits the plan.
  EXPECT_TRUE(named.Files.empty());
}

// The file declares an embedding model but not the default chat model. Planning the template would
// drop that entry, and skipping the file would leave the agents with an undeclared model, so
// BuildPlan returns an error. force does not change this, although it does rewrite tool, skill and
// server files.
TEST(ModelChoice, NeverReplacesAnotherProviderFile) {
  for (const bool force : {false, true}) {
    Root r;
    const std::string embedding_only =
        "type: openai_compat\nbase_url: http://h/v1\nmodels:\n  - {id: embed, kind: embedding}\n";
    r.put("llm/deepseek.yaml", embedding_only);
    auto svc = r.service();
    auto plan = BuildPlan(*svc, "", "", "", false, force);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(
        plan.error().message(),
        "init: llm/deepseek.yaml already exists and does not declare deepseek-flash; writing it here would "
        "replace it wholesale — pick a model that file already declares, or rename that file");
    // The refusal must also leave the existing file as it was.
    EXPECT_EQ(r.read("llm/deepseek.yaml"), embedding_only);
  }
}

TEST(BuildPlan, KeepsAnExistingMainAndReadsTheTreeFirst) {
  Root r;
  r.put("llm/p.yaml",
        "type: openai_compat\nbase_url: http://h/v1\nmodels:\n  - {id: m, context_window: 1000}\n");
  r.put("agents/main.md", "---\nmodel: p/m\n---\nMine.\n");
  auto svc = r.service();
  Plan plan = BuildPlan(*svc, "", "", "", false, false).value();
  EXPECT_EQ(plan.Notes.front(), "agent \"main\" is already declared; it is kept as is");
  // One declared main is enough to hold back every agent file, including the three experts that do
  // not exist in this tree.
  for (const spec::File& f : plan.Files) EXPECT_FALSE(f.Rel.starts_with("agents/")) << f.Rel;

  // A tree that reads but does not validate: what is clearly missing is still planned.
  r.put("agents/main.md", "---\nmodel: p/m\nsubagents: [ghost]\n---\nMine.\n");
  // The same service is used after the edit, so BuildPlan has to read the tree anew instead of
  // keeping what it saw in the first call.
  plan = BuildPlan(*svc, "", "", "", false, false).value();
  EXPECT_EQ(
      plan.Notes.front(),
      "the current configuration does not load (agent main subagents references unknown \"ghost\" (declared: "
      "main)); the files below are the ones that are clearly missing");
  EXPECT_FALSE(plan.Files.empty());

  // A tree that does not even read.
  r.put("tools/http.yaml", "bogus: 1\n");
  // The two kinds of damage end differently. A reference to an unknown agent still gives a plan
  // with a warning note, but a file that fails to parse gives an error, since it is not known what
  // the tree contains. Only the start of the message is compared, because the rest is the parser's
  // own wording.
  auto broken = BuildPlan(*svc, "", "", "", false, false);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(
      broken.error().message().starts_with("init: read the configuration: config: parse tools/http.yaml: "))
      << broken.error().message();
}

// The plan was made on an empty root, so both files are still in Files when the user's versions
// appear. Apply has to look again at the time of writing, or it would overwrite them.
TEST(Apply, KeepsAFileThatAppearedAfterThePlan) {
  Root r;
  auto svc = r.service();
  Plan plan = BuildPlan(*svc, "", "", "", false, false).value();
  const std::string mine_http = "# mine\nmethods: [get, post]\nallows: []\n";
  const std::string mine_server = "# mine\nlisten_addr: \"127.0.0.1:9999\"\n";
  r.put("tools/http.yaml", mine_http);
  r.put("server/config.yaml", mine_server);

  ASSERT_TRUE(plan.Apply(*svc).has_value());
  EXPECT_EQ(r.read("tools/http.yaml"), mine_http);
  EXPECT_EQ(r.read("server/config.yaml"), mine_server);
  // The two files move from Files to Skipped, which leaves 20 - 2 = 18 written.
  EXPECT_EQ(plan.Skipped, (Strings{"tools/http.yaml", "server/config.yaml"}));
  EXPECT_EQ(plan.Files.size(), 18u);
  EXPECT_EQ(std::ranges::count(rels(plan.Files), "tools/http.yaml"), 0);
  // The rest of the batch is still written around the two kept files.
  EXPECT_EQ(r.read("tools/kb.yaml"), source("tools/kb.yaml"));
  EXPECT_TRUE(svc->Check().OK) << issues(svc->Check());

  // Asked to, it overwrites them.
  Root f;
  auto fsvc = f.service();
  // Force is given to BuildPlan and not to Apply, which takes just the service. The plan therefore
  // has to carry the choice along for files that turn up later.
  Plan forced = BuildPlan(*fsvc, "", "", "", false, true).value();
  f.put("tools/http.yaml", mine_http);
  f.put("server/config.yaml", mine_server);
  ASSERT_TRUE(forced.Apply(*fsvc).has_value());
  EXPECT_EQ(f.read("tools/http.yaml"), source("tools/http.yaml"));
  EXPECT_EQ(f.read("server/config.yaml"), source("server/config.yaml"));
  EXPECT_TRUE(forced.Skipped.empty());
}

// Apply is all or nothing. The stray file would make the merged tree fail to load, so the service
// refuses the whole batch with KindWouldBreakMerge, even though none of the planned files is at
// fault.
TEST(Apply, ARefusedBatchWritesNothing) {
  Root r;
  auto svc = r.service();
  Plan plan = BuildPlan(*svc, "", "", "", false, false).value();
  r.put("tools/bogus.yaml", "x: 1\n");  // the tree with the batch would not load
  auto applied = plan.Apply(*svc);
  ASSERT_FALSE(applied.has_value());
  EXPECT_TRUE(spec::IsWriteError(applied.error(), spec::KindWouldBreakMerge)) << applied.error().message();
  // One file from the start of the batch and the one at its very end are checked, so a batch that
  // stopped partway would be noticed.
  EXPECT_FALSE(fs::exists(r.at("agents/main.md")));
  EXPECT_FALSE(fs::exists(r.at("server/config.yaml")));
  EXPECT_EQ(plan.Files.size(), 20u);  // the plan is unchanged
}

}  // namespace
}  // namespace tessarune::initcfg
