/*
 * Checks the template files built into the program and the functions that read, list and render
 * them. The first tests compare the embedded entries with the source folder and with a fixed list,
 * which the later ones build on when they look up files by name. Listing tests cover what a folder
 * shows, what it hides and the exact error texts. The last tests cover how a placeholder gets its
 * value, first on small strings and then on a real provider template.
 */
#include "templates/templates.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "templates/table.h"

namespace tessarune::templates {
namespace {

using Strings = std::vector<std::string>;

const std::string kSourceTree = TESSARUNE_SOURCE_DIR "/files";

// Files iterates in path order, so the result can be compared with a sorted list.
std::vector<std::string> keys(const Files& files) {
  std::vector<std::string> out;
  for (const auto& [path, text] : files) out.push_back(path);
  return out;
}

TEST(EmbeddedTree, MatchesTheSourceTreeByteForByte) {
  std::map<std::string, std::string> source;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kSourceTree)) {
    if (!e.is_regular_file()) continue;
    // Keys are relative to the tree's root with forward slashes, the form the embedded paths use.
    const std::string rel = std::filesystem::relative(e.path(), kSourceTree).generic_string();
    source[rel] = fs::read_file(e.path().string()).value();
  }
  std::map<std::string, std::string> embedded;
  for (const detail::Entry& e : detail::entries()) embedded[e.path] = std::string(e.content());
  // Comparing the names first, and stopping on a difference, means that embedded[rel] below finds
  // an existing entry instead of inserting an empty one.
  ASSERT_EQ(keys(embedded), keys(source));
  for (const auto& [rel, content] : source) {
    EXPECT_EQ(embedded[rel], content) << rel;
    // The public lookup must agree with the raw entry table as well.
    auto read = File(rel);
    ASSERT_TRUE(read.has_value()) << rel << ": " << read.error().message();
    EXPECT_EQ(*read, content) << rel;
  }
}

TEST(EmbeddedTree, HoldsTheStarterFiles) {
  const Strings want = {
      "agents/agent-expert.md",
      "agents/main.md",
      "agents/skill-expert.md",
      "agents/task.md",
      "llm/_generic.yaml",
      "llm/deepseek.yaml",
      "llm/openai.yaml",
      "mcps/_example.yaml",
      "mcps/deepwiki.yaml",
      "mcps/fetch.yaml",
      "mcps/time.yaml",
      "server/config.yaml",
      "skills/tessarune-agent-authoring/SKILL.md",
      "skills/tessarune-config-edit/SKILL.md",
      "skills/tessarune-config-map/SKILL.md",
      "skills/tessarune-config-templates/SKILL.md",
      "skills/tessarune-config-validate/SKILL.md",
      "tools/config.yaml",
      "tools/filesystem.yaml",
      "tools/http.yaml",
      "tools/kb.yaml",
      "tools/web_search.yaml",
      "tools/wikipedia.yaml",
  };
  Strings got;
  // The entries are taken unsorted, so this pins their order too: "_generic.yaml" comes before
  // "deepseek.yaml" because '_' sorts before lower-case letters. Adding, renaming or removing a
  // template means changing the list above.
  for (const detail::Entry& e : detail::entries()) got.push_back(e.path);
  EXPECT_EQ(got, want);
}

TEST(Listings, LeaveOutScaffoldsAndKeepTheirFolders) {
  // Files whose name starts with an underscore are the scaffolds: a listing omits them, yet Has
  // and File still find them by their full path.
  EXPECT_EQ(keys(Dir("mcps").value()), (Strings{"mcps/deepwiki.yaml", "mcps/fetch.yaml", "mcps/time.yaml"}));
  EXPECT_EQ(keys(Dir("llm").value()), (Strings{"llm/deepseek.yaml", "llm/openai.yaml"}));
  EXPECT_TRUE(Has("mcps/_example.yaml"));
  EXPECT_EQ(File("mcps/_example.yaml").value(), fs::read_file(kSourceTree + "/mcps/_example.yaml").value());
  // Listing keys are full paths from the tree's root, not names within the listed folder.
  EXPECT_EQ(Dir("mcps").value()["mcps/time.yaml"], File("mcps/time.yaml").value());

  EXPECT_EQ(keys(Nested("skills").value()), (Strings{
                                                "skills/tessarune-agent-authoring/SKILL.md",
                                                "skills/tessarune-config-edit/SKILL.md",
                                                "skills/tessarune-config-map/SKILL.md",
                                                "skills/tessarune-config-templates/SKILL.md",
                                                "skills/tessarune-config-validate/SKILL.md",
                                            }));
  // The skills folder holds folders only; the other folders hold no sub-folders.
  EXPECT_TRUE(Dir("skills").value().empty());
  EXPECT_TRUE(Nested("agents").value().empty());
  // The root holds only folders.
  EXPECT_TRUE(Dir(".").value().empty());
  // One folder down from the root: every file of agents/, llm/, ... but no scaffold, and nothing
  // of the skills, which lie two folders down.
  const Files below_root = Nested(".").value();
  // agents 4, llm 2, mcps 3, server 1 and tools 6 make 16; the two scaffolds are not counted.
  EXPECT_EQ(below_root.size(), 16u);
  EXPECT_TRUE(below_root.contains("agents/main.md"));
  EXPECT_FALSE(below_root.contains("llm/_generic.yaml"));
  EXPECT_FALSE(below_root.contains("skills/tessarune-config-map/SKILL.md"));
}

// Each path is tried with all four lookups. An empty expected error means success, so "agents"
// fails as a file but lists as a folder, and "agents/main.md" does the reverse. Paths with "..", a
// leading or trailing slash, or no text at all are invalid arguments, which is a different error
// from a well-formed path that is missing.
TEST(Listings, RefuseWhatIsNotInTheTree) {
  struct Case {
    std::string path;
    std::string file;  // File's error
    std::string dir;   // Dir's error
  };
  const Case cases[] = {
      {"agents/nope.md", "templates: read agents/nope.md: no such file or directory",
       "templates: read agents/nope.md: no such file or directory"},
      {"agents", "templates: read agents: is a directory", ""},
      {"agents/main.md", "", "templates: read agents/main.md: not a directory"},
      {"agents/../llm/openai.yaml", "templates: read agents/../llm/openai.yaml: invalid argument",
       "templates: read agents/../llm/openai.yaml: invalid argument"},
      {"/agents/main.md", "templates: read /agents/main.md: invalid argument",
       "templates: read /agents/main.md: invalid argument"},
      {"agents/", "templates: read agents/: invalid argument", "templates: read agents/: invalid argument"},
      {"", "templates: read : invalid argument", "templates: read : invalid argument"},
  };
  for (const Case& c : cases) {
    auto f = File(c.path);
    EXPECT_EQ(f.has_value() ? "" : f.error().message(), c.file) << c.path;
    // Has must hold exactly when File succeeds, so it is false for a folder.
    EXPECT_EQ(Has(c.path), c.file.empty()) << c.path;
    auto d = Dir(c.path);
    EXPECT_EQ(d.has_value() ? "" : d.error().message(), c.dir) << c.path;
    // Nested is held to the same errors as Dir.
    auto n = Nested(c.path);
    EXPECT_EQ(n.has_value() ? "" : n.error().message(), c.dir) << c.path;
  }
  // Callers can recognise a missing file by the kind of error, without matching its text.
  EXPECT_TRUE(fs::is_not_exist(File("agents/nope.md").error()));
}

TEST(Default, IsTheFirstNonEmptyInlineDefault) {
  EXPECT_EQ(Default(File("llm/deepseek.yaml").value(), "model"), "deepseek-flash");
  EXPECT_EQ(Default(File("llm/openai.yaml").value(), "model"), "gpt-4o");
  EXPECT_EQ(Default(File("llm/deepseek.yaml").value(), "base_url"), "https://api.deepseek.com/v1");
  // The generic scaffold names no default model, and an absent key such as port gives "" in the
  // same way.
  EXPECT_EQ(Default(File("llm/_generic.yaml").value(), "model"), "");
  EXPECT_EQ(Default(File("llm/deepseek.yaml").value(), "port"), "");
  // The first model placeholder has no default, the second has an empty one and the third belongs
  // to another key, so "second" wins over the later "third".
  EXPECT_EQ(Default("{{model}} {{model|}} {{base_url|b}} {{model|second}} {{model|third}}", "model"),
            "second");
}

TEST(Render, FillsPlaceholders) {
  struct Case {
    const char* name;
    std::string text;
    Values values;
    Values defaults;
    std::string want;  // the rendered text, or the error
  };
  // A key takes the first of these that it has: a non-empty value, the inline default, the
  // defaults map; otherwise rendering fails and names the key. The port case fails although it has
  // both a value and a default, because the key itself is not accepted. Text that does not have
  // the exact placeholder form is copied unchanged, while "{{{model}}}" keeps only its outer
  // braces and gives "{m}".
  const Case cases[] = {
      {"value wins", "m: {{model|x}}", {{"model", "p/m"}}, {}, "m: p/m"},
      {"empty value takes the inline default", "m: {{model|x}}", {{"model", ""}}, {}, "m: x"},
      {"then the defaults map", "u: {{base_url}}", {}, {{"base_url", "http://d"}}, "u: http://d"},
      {"inline default before the defaults map", "{{model|x}}", {}, {{"model", "y"}}, "x"},
      {"every placeholder, text kept around them",
       "a{{model}}b{{base_url|u}}c{{model}}",
       {{"model", "M"}},
       {},
       "aMbucM"},
      {"no value at all", "model: {{model}}", {}, {}, "templates: the template needs a value for \"model\""},
      {"an unknown key fails even with a default",
       "port: {{port|8080}}",
       {{"port", "1"}},
       {},
       "templates: the template needs a value for \"port\""},
      {"the first missing key in text order",
       "{{model}} {{base_url}} {{port}}",
       {},
       {},
       "templates: the template needs a value for \"model\""},
      {"upper case is no placeholder",
       "{{Model}} {{MODEL|x}}",
       {{"model", "m"}},
       {},
       "{{Model}} {{MODEL|x}}"},
      {"digits are no placeholder", "{{model2}}", {}, {}, "{{model2}}"},
      {"a brace in the default is no placeholder", "{{model|a}b}}", {{"model", "m"}}, {}, "{{model|a}b}}"},
      {"an extra brace before", "{{{model}}}", {{"model", "m"}}, {}, "{m}"},
      {"unclosed", "{{model", {{"model", "m"}}, {}, "{{model"},
      {"plain text", "no placeholders here {{ }}", {}, {}, "no placeholders here {{ }}"},
  };
  for (const Case& c : cases) {
    auto r = Render(c.text, c.values, c.defaults);
    // Success and failure share the want column, so a rendered text and an error message are
    // compared in the same way.
    EXPECT_EQ(r.has_value() ? *r : r.error().message(), c.want) << c.name;
  }
}

TEST(Render, TheProviderTemplates) {
  EXPECT_EQ(Render("base_url: \"{{base_url|https://a/v1}}\"\n- id: \"{{model|deepseek-flash}}\"\n").value(),
            "base_url: \"https://a/v1\"\n- id: \"deepseek-flash\"\n");
  const std::string generic = File("llm/_generic.yaml").value();
  // With model given, base_url is the first key left without a value, which shows that the
  // scaffold has no inline default for it.
  auto missing = Render(generic, {{"model", "m"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "templates: the template needs a value for \"base_url\"");
  const std::string rendered = Render(generic, {{"model", "m"}, {"base_url", "http://h/v1"}}).value();
  EXPECT_NE(rendered.find("base_url: \"http://h/v1\"\n"), std::string::npos);
  EXPECT_NE(rendered.find("  - id: \"m\"\n"), std::string::npos);
  // No opening braces may remain, so the two values given are all that this template needs.
  EXPECT_EQ(rendered.find("{{"), std::string::npos);
}

}  // namespace
}  // namespace tessarune::templates
