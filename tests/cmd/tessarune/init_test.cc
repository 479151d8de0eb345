/*
 * Runs initCmd inside the test process against a throwaway tessarune root and compares its text,
 * its JSON and the files on disk with fixed expectations. Cases that call it build an InitRoot,
 * which prepares the environment first, and then use run(), whose captured output the line helpers
 * cut up. kStarterFiles is shared by the expected report, the JSON list and the existence checks,
 * so a starter file that is added or moved has to change there and in the literal count of 20.
 * Reporting is also checked on hand-built plans through reportInit, and one case starts the real
 * program as a process.
 */
#include "cmd/tessarune/init.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "program.h"
#include "spec/service.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tessarune::cmd {
namespace {

using Strings = std::vector<std::string>;

// The starter tree in the order init reports it.
const Strings kStarterFiles = {
    "agents/agent-expert.md",
    "agents/main.md",
    "agents/skill-expert.md",
    "agents/task.md",
    "skills/tessarune-agent-authoring/SKILL.md",
    "skills/tessarune-config-edit/SKILL.md",
    "skills/tessarune-config-map/SKILL.md",
    "skills/tessarune-config-templates/SKILL.md",
    "skills/tessarune-config-validate/SKILL.md",
    "llm/deepseek.yaml",
    "tools/config.yaml",
    "tools/filesystem.yaml",
    "tools/http.yaml",
    "tools/kb.yaml",
    "tools/web_search.yaml",
    "tools/wikipedia.yaml",
    "mcps/deepwiki.yaml",
    "mcps/fetch.yaml",
    "mcps/time.yaml",
    "server/config.yaml",
};

// A tessarune root of its own, with no variable that would redirect a root, no provider key and
// no keyring.
struct InitRoot {
  // The variables must be in place before run(), which reads the environment of this very process.
  InitRoot() {
    env.set("TESSARUNE_ROOT", root());
    for (const char* v :
         {"TESSARUNE_DEFAULT_PROJECT_ROOT", "PROJECT_ROOT", "TESSARUNE_CONFIG_ROOT", "TESSARUNE_CONFIG_DIR",
          "DBUS_SESSION_BUS_ADDRESS", "LLM_DEEPSEEK_API_KEY", "AGENTKIT_SKILLS_DIR"}) {
      env.unset(v);
    }
  }
  // Only a path: nothing creates it here, so a test can tell from its absence that init wrote
  // nothing at all.
  std::string root() const { return dir / "root"; }
  // Where init writes when no --config-root is given, derived from TESSARUNE_ROOT.
  std::string configs() const { return dir / "root/configs"; }
  std::string projectRoot() const { return dir / "root/projects/default"; }

  // Runs init; its output lands in out.
  Result<void> run(const Strings& args) {
    std::ostringstream s;
    auto r = initCmd(args, s);
    // Replaced on every run, also on a failed one, so a refused command line can be checked for
    // having printed nothing.
    out = s.str();
    return r;
  }

  // A directory for each InitRoot, so cases that build a new one do not see each other's files.
  tessarune::testing::TempDir dir;
  tessarune::testing::ScopedEnv env;
  std::string out;
};

// Splitting text that ends in a newline leaves an empty last item, which is dropped: "a\nb\n"
// gives a and b. Blank lines inside the text stay, and the expected lists contain them as empty
// strings.
Strings lines(const std::string& text) {
  Strings out = text::split(text, "\n");
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The lines after the leading notes.
Strings afterNotes(const std::string& text) {
  // Only the notes at the very start are skipped, so the tests do not depend on their wording; a
  // note further down would stay and fail the comparison.
  Strings all = lines(text);
  auto it = all.begin();
  while (it != all.end() && it->starts_with("note: ")) ++it;
  return Strings(it, all.end());
}

// Builds the expected lines from kStarterFiles, which makes the order of that list part of what is
// tested.
Strings createdLines() {
  Strings out;
  for (const std::string& f : kStarterFiles) out.push_back("created " + f);
  return out;
}

TEST(Init, WritesTheStarterTreeAndReportsIt) {
  InitRoot r;
  ASSERT_TRUE(r.run({})) << r.out;

  Strings want = createdLines();
  want.push_back("created " + r.projectRoot() + " (the default project root)");
  // The empty string stands for the blank line between the list of files and the summary.
  want.push_back("");
  want.push_back("config written to " + r.configs());
  want.push_back(
      "the api key is read from LLM_DEEPSEEK_API_KEY when the configuration loads, or from the keyring entry "
      "llm:deepseek");
  want.push_back("store one with: tessarune secret set llm <provider>");
  EXPECT_EQ(afterNotes(r.out), want);

  for (const std::string& f : kStarterFiles) EXPECT_TRUE(fs::is_regular(r.configs() + "/" + f)) << f;
  EXPECT_TRUE(fs::is_dir(r.projectRoot()));
  // The written tree is one the server loads.
  auto svc = spec::NewServiceAt(r.configs(), r.dir / "work").value();
  // Loading goes through the same service the configuration is served from, so a starter file that
  // exists but does not parse fails here and not in the loop above.
  auto cfg = svc->Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_TRUE((*cfg)->Agents.contains("main"));
  EXPECT_TRUE((*cfg)->Providers.contains("deepseek"));
}

TEST(Init, ReportsAsOneJSONObjectWithSortedKeys) {
  InitRoot r;
  ASSERT_TRUE(r.run({"--json"})) << r.out;
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc.has_value()) << r.out;
  // The raw text is compared as well as the parsed document, because parsing would hide the
  // indentation and the key order.
  EXPECT_TRUE(r.out.starts_with("{\n  \"created\": [\n    \"agents/agent-expert.md\",")) << r.out;
  EXPECT_TRUE(r.out.ends_with("}\n"));

  // The keys as written, in the order written.
  Strings keys;
  // Top-level keys are the lines with exactly two spaces before the quote; nested items are
  // indented by four. In the line for created, the name starts at index 3 and the closing quote is
  // at index 10, so 7 characters are taken.
  for (const std::string& line : lines(r.out)) {
    if (line.starts_with("  \"")) keys.push_back(line.substr(3, line.find('"', 3) - 3));
  }
  EXPECT_EQ(keys, (Strings{"created", "dir", "dryRun", "env", "model", "notes", "project_root", "secret",
                           "skipped"}));
  EXPECT_EQ((*doc)["created"], json::Json(kStarterFiles));
  EXPECT_EQ((*doc)["dir"], r.configs());
  EXPECT_EQ((*doc)["dryRun"], false);
  EXPECT_EQ((*doc)["env"], "LLM_DEEPSEEK_API_KEY");
  EXPECT_TRUE((*doc)["model"].get<std::string>().starts_with("deepseek/")) << (*doc)["model"];
  EXPECT_TRUE((*doc)["notes"].is_array());
  EXPECT_EQ((*doc)["project_root"], r.projectRoot());
  EXPECT_EQ((*doc)["secret"], "llm:deepseek");
  // With nothing skipped the key is still written, as null and not as an empty list.
  EXPECT_TRUE((*doc)["skipped"].is_null());
}

TEST(Init, DryRunWritesNothingAndSaysWhatItWouldWrite) {
  InitRoot r;
  ASSERT_TRUE(r.run({"--dry-run"})) << r.out;
  Strings want = createdLines();
  want.push_back("");
  // The 20 is the length of kStarterFiles: 4 agents, 5 skills, 1 llm file, 6 tools, 3 mcps and 1
  // server file.
  want.push_back("dry run: nothing was written (would write 20 file(s) to " + r.configs() + ")");
  EXPECT_EQ(afterNotes(r.out), want);
  EXPECT_FALSE(fs::exists(r.configs()));
  // The default project root counts as a write too, so a dry run must not create it.
  EXPECT_FALSE(fs::exists(r.root() + "/projects"));

  ASSERT_TRUE(r.run({"--json", "--dry-run=true"}));
  auto doc = json::parse(r.out).value();
  EXPECT_EQ(doc["dryRun"], true);
  // The key is left out altogether in a dry run, not written as null.
  EXPECT_FALSE(doc.contains("project_root"));
  EXPECT_EQ(doc["created"].size(), kStarterFiles.size());
  EXPECT_FALSE(fs::exists(r.root() + "/projects"));
}

TEST(Init, ASecondRunHasNothingToDo) {
  InitRoot r;
  ASSERT_TRUE(r.run({}));
  // Begins with a newline so that the match also requires a blank line, or the end of the previous
  // line, before the message.
  const std::string done =
      "\nnothing to do: " + r.configs() + " is already covered by the existing configuration\n";
  // Both runs use the root filled above, and a dry run has to reach the same verdict as a real
  // one.
  for (const Strings& args : {Strings{}, Strings{"--dry-run"}}) {
    ASSERT_TRUE(r.run(args)) << r.out;
    EXPECT_TRUE(r.out.ends_with(done)) << r.out;
    EXPECT_NE(r.out.find("kept    server/config.yaml (already exists)\n"), std::string::npos) << r.out;
    for (const std::string& line : lines(r.out)) {
      // A line for the default project root may still appear on a repeated run; a created line for
      // a file may not.
      EXPECT_FALSE(line.starts_with("created ") && !line.ends_with("(the default project root)")) << line;
    }
  }
}

TEST(Init, WritesIntoTheNamedRootAndNeverWhereTheServerVariablePoints) {
  InitRoot r;
  // Set after the constructor had removed it, so init sees a server variable that points away from
  // the root it should use.
  r.env.set("TESSARUNE_CONFIG_ROOT", r.dir / "elsewhere");
  ASSERT_TRUE(r.run({}));
  EXPECT_TRUE(fs::is_regular(r.configs() + "/agents/main.md"));
  EXPECT_FALSE(fs::exists(r.dir / "elsewhere"));

  // The path is given with a space on either side, and the output and the files below show it
  // trimmed.
  ASSERT_TRUE(r.run({"--config-root", " " + (r.dir / "named") + " ", "--no-tools"}));
  EXPECT_NE(r.out.find("\nconfig written to " + (r.dir / "named") + "\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_regular(r.dir / "named/agents/main.md"));
  // The same run wrote agents/main.md, so the missing directory is the effect of --no-tools and
  // not of a run that did nothing.
  EXPECT_FALSE(fs::exists(r.dir / "named/tools"));
}

TEST(Init, AVariableForTheDefaultProjectRootMeansNoneIsCreated) {
  InitRoot r;
  r.env.set("TESSARUNE_DEFAULT_PROJECT_ROOT", r.dir / "mine");
  ASSERT_TRUE(r.run({}));
  EXPECT_EQ(r.out.find("(the default project root)"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(r.root() + "/projects"));
  // The directory named by the variable is not created either; init leaves it to whoever set it.
  EXPECT_FALSE(fs::exists(r.dir / "mine"));
}

TEST(Init, RefusesBadCommandLinesBeforeWritingAnything) {
  const std::string dirRefusal =
      "--dir was replaced by --config-root: it named a project directory, and init writes the config root "
      "itself";
  // --dir is refused in either spelling, without a value, and even after --help. --force takes no
  // separate value, so the word after it is an argument of its own and is refused as one; a value
  // joined with = has to be a boolean. A model needs a slash between provider and name.
  const std::pair<Strings, std::string> cases[] = {
      {{"--dir", "x"}, dirRefusal},
      {{"--dir=x"}, dirRefusal},
      {{"--help", "--dir=x"}, dirRefusal},
      {{"--json", "--dir"}, dirRefusal},
      {{"extra"}, "unexpected argument \"extra\"; tessarune init takes flags only"},
      {{"--force", "a\tb"}, "unexpected argument \"a\\tb\"; tessarune init takes flags only"},
      {{"--force=maybe"}, "invalid boolean value \"maybe\" for -force: parse error"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--model"}, "flag needs an argument: -model"},
      {{"--model", "no-slash"},
       "init: invalid --model \"no-slash\": model ref \"no-slash\" is missing the provider prefix; expected "
       "<provider>/<model>"},
  };
  for (const auto& [args, want] : cases) {
    // A new root for every row, so the check that nothing was written cannot be upset by an
    // earlier row.
    InitRoot r;
    auto got = r.run(args);
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(args);
    EXPECT_EQ(got.error().message(), want) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(r.configs()));
  }
}

TEST(Init, HelpPrintsTheUsage) {
  const std::string usage =
      "usage: tessarune init [--config-root <path>] [--model <provider>/<model>] [--provider <id>]\n"
      "                [--base-url <url>] [--no-tools]\n"
      "                [--force] [--dry-run] [--json]\n"
      "\n"
      "Creates a runnable configuration in the config root: <tessarune-root>/configs\n"
      "by default, which is the one the server reads. Only the files that are\n"
      "actually missing are written; files that already exist are inherited,\n"
      "never replaced.\n"
      "\n"
      "Written: agents/main.md, agents/task.md, agents/agent-expert.md,\n"
      "        agents/skill-expert.md, llm/<provider>.yaml, server/config.yaml,\n"
      "        tools/{filesystem,http,kb,web_search,wikipedia,config}.yaml,\n"
      "        mcps/{fetch,time,deepwiki}.yaml,\n"
      "        skills/tessarune-config-{map,edit,templates,validate}/SKILL.md,\n"
      "        skills/tessarune-agent-authoring/SKILL.md.\n"
      "--no-tools leaves tools/ unwritten; every other partition is always written.\n"
      "\n"
      "The api key is not written to the configuration: the provider's name says\n"
      "where it comes from — LLM_<PROVIDER>_API_KEY, or the keyring entry\n"
      "llm:<provider>. Store one with: tessarune secret set llm <provider>\n";
  for (const char* h : {"--help", "-h", "-help"}) {
    InitRoot r;
    // Help stands between a valid flag and an argument that would be refused on its own, so it has
    // to win over both.
    ASSERT_TRUE(r.run({"--force", h, "extra"})) << h;
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(lines(r.out).size(), 20u);
    EXPECT_FALSE(fs::exists(r.root()));
  }
}

TEST(Init, ReportsEveryPartOfAPlan) {
  initcfg::Plan plan;
  plan.Dir = "/c";
  plan.Files = {{"agents/main.md", "x"}, {"llm/p.yaml", "y"}};
  plan.Skipped = {"tools/http.yaml"};
  plan.Notes = {"first note", "second note"};
  plan.Model = "p/m";
  plan.EnvHint = "LLM_P_API_KEY";
  plan.SecretHint = "llm:p";
  // The root passed in differs from plan.Dir on purpose: the output then shows which of the two
  // paths a message uses.
  const auto report = [&](std::string_view projectRoot, bool dryRun, bool json) {
    std::ostringstream out;
    reportInit(plan, "/given/root", projectRoot, dryRun, json, out);
    return out.str();
  };
  // The part shared by the real and the dry run: notes first, then kept files, then created ones,
  // in the order of the plan.
  const std::string head =
      "note: first note\n"
      "note: second note\n"
      "kept    tools/http.yaml (already exists)\n"
      "created agents/main.md\n"
      "created llm/p.yaml\n";
  EXPECT_EQ(
      report("/proj", false, false),
      head +
          "created /proj (the default project root)\n"
          "\n"
          "config written to /c\n"
          "the api key is read from LLM_P_API_KEY when the configuration loads, or from the keyring entry "
          "llm:p\n"
          "store one with: tessarune secret set llm <provider>\n");
  // An empty project root gives no line for it, and a dry run drops the lines about the api key.
  // The count is that of plan.Files, here 2.
  EXPECT_EQ(report("", true, false), head + "\ndry run: nothing was written (would write 2 file(s) to /c)\n");
  EXPECT_EQ(report("/proj", false, true),
            "{\n"
            "  \"created\": [\n"
            "    \"agents/main.md\",\n"
            "    \"llm/p.yaml\"\n"
            "  ],\n"
            "  \"dir\": \"/c\",\n"
            "  \"dryRun\": false,\n"
            "  \"env\": \"LLM_P_API_KEY\",\n"
            "  \"model\": \"p/m\",\n"
            "  \"notes\": [\n"
            "    \"first note\",\n"
            "    \"second note\"\n"
            "  ],\n"
            "  \"project_root\": \"/proj\",\n"
            "  \"secret\": \"llm:p\",\n"
            "  \"skipped\": [\n"
            "    \"tools/http.yaml\"\n"
            "  ]\n"
            "}\n");

  // Nothing planned: no api-key lines, and the notes and kept paths are null in JSON.
  initcfg::Plan empty;
  empty.Dir = "/c";
  std::ostringstream text, json;
  reportInit(empty, "/given/root", "", false, false, text);
  // With no files planned the message names the root that was passed in, although plan.Dir is /c.
  EXPECT_EQ(text.str(), "\nnothing to do: /given/root is already covered by the existing configuration\n");
  // Empty env, secret and project_root disappear from the object, while an empty model stays as an
  // empty string and created stays an empty list.
  reportInit(empty, "/given/root", "", true, true, json);
  EXPECT_EQ(json.str(),
            "{\n"
            "  \"created\": [],\n"
            "  \"dir\": \"/c\",\n"
            "  \"dryRun\": true,\n"
            "  \"model\": \"\",\n"
            "  \"notes\": null,\n"
            "  \"skipped\": null\n"
            "}\n");
}

TEST(Init, TheProgramRunsItAsTheLauncherDoes) {
  tessarune::testing::TempDir dir;
  const std::string root = dir / "configs";
  // Variables given as nullopt are to be absent in the child, so the surrounding shell cannot
  // redirect its roots or offer it a keyring.
  const process::Output got =
      testing::RunProgram({"init", "--config-root", root}, {{"TESSARUNE_ROOT", dir / "base"},
                                                            {"TESSARUNE_DEFAULT_PROJECT_ROOT", std::nullopt},
                                                            {"PROJECT_ROOT", std::nullopt},
                                                            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  EXPECT_EQ(got.status.code, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_NE(got.out.find("\nconfig written to " + root + "\n"), std::string::npos) << got.out;
  EXPECT_TRUE(fs::is_regular(root + "/agents/main.md"));
  // The project root follows TESSARUNE_ROOT even though --config-root sent the configuration
  // elsewhere.
  EXPECT_TRUE(fs::is_dir(dir / "base/projects/default"));
}

}  // namespace
}  // namespace tessarune::cmd
