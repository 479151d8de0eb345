/*
 * Tests the manifest that a service builds over a configuration tree: the sections, their files
 * with revisions, the templates for new files and the models that can be referred to. Files are
 * listed from disk, while models and reasoning levels come from the loaded generation passed in,
 * which may be null. The rest covers what the manifest rests on: the file listing, the Has lookup,
 * and the choice between an embedded template and a section's skeleton. Most tests first build a
 * Tree, then take a service over it and change files or settings before asking.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "base/text.h"
#include "spec/service.h"
#include "templates/templates.h"
#include "tree.h"
#include "yaml/yaml.h"

namespace tessarune::spec {
namespace {

using testing::Tree;
using Strings = std::vector<std::string>;

// Turns a category into one line of text, so that a whole list is compared at once and a failure
// prints something readable.
Strings categories(const spec::Manifest& m) {
  Strings out;
  for (const ManifestCategory& c : m.Categories) {
    out.push_back(fmt::format("{} editable={} hot={} note={}", c.ID, c.Editable, c.Hot, c.Note));
  }
  return out;
}

// Leaves out Exists, which the test checks on its own.
Strings items(const spec::Manifest& m) {
  Strings out;
  for (const ManifestItem& i : m.Items)
    out.push_back(fmt::format("{} hot={} rev={}", i.Path, i.Hot, i.Revision));
  return out;
}

// Computes the expected revision from the file's present content, so the fixture files can change
// without a hash to update here.
std::string rev(const Tree& t, std::string_view rel) {
  return Revision(t.read(rel));
}

TEST(Manifest, ListsSectionsFilesRevisionsAndModels) {
  Tree t(true);
  auto svc = t.service();
  // The generation is loaded before the stray entries are written. It therefore knows nothing of
  // them, and where stray.yaml turns up in the items, it came from the disk.
  ConfigPtr live = svc->Load().value();
  // A stray tool file, which is listed without a revision, and entries a listing skips: a file
  // without the section's extension, a folder with it, a skill folder without SKILL.md and a
  // hidden one.
  t.put("tools/stray.yaml", "x: 1\n");
  t.put("agents/notes.txt", "not an agent\n");
  t.put("agents/folder.md/inside.md", "");
  t.put("skills/empty/README.md", "no skill here\n");
  t.put("skills/.hidden/SKILL.md", "---\nname: hidden\n---\n");
  // The manifest takes a plain pointer, so live has to hold the generation during the call.
  const spec::Manifest m = svc->Manifest(live.get()).value();

  // The skills note appears because SetSkillsDir has not been called on this service.
  EXPECT_EQ(
      categories(m),
      (Strings{
          "llm editable=true hot=true note=",
          "agents editable=true hot=true note=",
          "server editable=false hot=false note=not hot-reloaded; changes apply on restart",
          "tools editable=true hot=true note=",
          "mcps editable=true hot=true note=",
          "skills editable=true hot=true note=no skills directory is loaded yet; a skill written here is "
          "read on the next start",
      }));
  // Items follow the order of the categories and are sorted by path within one. A skill is listed
  // by its SKILL.md, not by its folder.
  EXPECT_EQ(items(m), (Strings{
                          "llm/acme.yaml hot=true rev=" + rev(t, "llm/acme.yaml"),
                          "agents/helper.md hot=true rev=" + rev(t, "agents/helper.md"),
                          "agents/main.md hot=true rev=" + rev(t, "agents/main.md"),
                          "server/config.yaml hot=false rev=" + rev(t, "server/config.yaml"),
                          "tools/config.yaml hot=true rev=" + rev(t, "tools/config.yaml"),
                          "tools/http.yaml hot=true rev=" + rev(t, "tools/http.yaml"),
                          "tools/kb.yaml hot=true rev=" + rev(t, "tools/kb.yaml"),
                          "tools/stray.yaml hot=true rev=",  // the read gate refuses it
                          "mcps/files.yaml hot=true rev=" + rev(t, "mcps/files.yaml"),
                          "skills/notes/SKILL.md hot=true rev=" + rev(t, "skills/notes/SKILL.md"),
                      }));
  for (const ManifestItem& i : m.Items) EXPECT_TRUE(i.Exists);
  EXPECT_EQ(m.ModelRefs, (Strings{"acme/chat", "acme/embed", "acme/mini"}));
  // Only models that have levels get an entry, so acme/embed and acme/mini are missing from the
  // map.
  EXPECT_EQ(m.ReasoningLevels, (std::map<std::string, Strings>{{"acme/chat", {"high", "low"}}}));
  // The tree has not changed since the manifest was built, so asking for the fingerprint now must
  // give the same value.
  EXPECT_EQ(m.ConfigVersion, svc->Fingerprint());

  // Each section's skeleton under its name, and the embedded templates under their paths; none
  // of llm/, whose provider templates only the starter tree renders.
  Strings template_keys, want_keys;
  for (const auto& [key, text] : m.Templates) template_keys.push_back(key);
  for (const Category& c : Categories()) {
    want_keys.push_back(c.Dir);
    // A nested section keeps its files one folder down, as skills does, and needs the other lookup
    // for its embedded templates.
    auto embedded = c.Nested ? templates::Nested(c.Dir) : templates::Dir(c.Dir);
    if (c.Dir != "llm") {
      for (const auto& [key, text] : embedded.value()) want_keys.push_back(key);
    }
  }
  // The expected keys were gathered section by section, while the manifest's come out in key
  // order, so they are sorted before the comparison.
  std::ranges::sort(want_keys);
  EXPECT_EQ(template_keys, want_keys);
  // Both lists above depend on the embedded files, so a template lost from the build would vanish
  // from both. The fixed number catches that, and has to be changed when a template is added or
  // removed.
  EXPECT_EQ(template_keys.size(), 25u);
  EXPECT_FALSE(m.Templates.contains("llm/deepseek.yaml"));
  EXPECT_FALSE(m.Templates.contains("mcps/_example.yaml"));
  EXPECT_EQ(m.Templates.at("agents/main.md"), templates::File("agents/main.md").value());
  // The example file serves as the skeleton of mcps, which is why it is not also listed under its
  // own path.
  EXPECT_EQ(m.Templates.at("mcps"), templates::File("mcps/_example.yaml").value());
  // The skeleton for agents is filled in with the model references of the generation that was
  // passed.
  EXPECT_NE(m.Templates.at("agents").find("# available models: acme/chat, acme/embed, acme/mini\n"),
            std::string::npos);
}

// An empty tree and a null generation still give a usable manifest: the six sections and their
// templates are there, while items and models are empty. With no models to name, the agents
// skeleton leaves its line about them out.
TEST(Manifest, WithoutAGenerationOrFiles) {
  Tree t;
  auto svc = t.service();
  const spec::Manifest m = svc->Manifest(nullptr).value();
  EXPECT_TRUE(m.Items.empty());
  EXPECT_TRUE(m.ModelRefs.empty());
  EXPECT_TRUE(m.ReasoningLevels.empty());
  EXPECT_EQ(m.Templates.at("agents").find("available models"), std::string::npos);
  EXPECT_EQ(m.Categories.size(), 6u);
  EXPECT_TRUE(json::encode(json::Ordered(m))
                  .starts_with(R"({"categories":[{"id":"llm","editable":true,"hot":true},)"));
}

TEST(Manifest, SkillsReadFromElsewhereAreNotEditable) {
  Tree t(true);
  auto svc = t.service();
  svc->SetSkillsDir(t.dir / "other-skills");
  spec::Manifest m = svc->Manifest(nullptr).value();
  // Skills is the last section. This reference points into m, so it must not be used after m is
  // assigned again below.
  const ManifestCategory& skills = m.Categories.back();
  EXPECT_FALSE(skills.Editable);
  EXPECT_EQ(skills.Note, "this process reads skills from " + (t.dir / "other-skills") +
                             "; files under this root's skills/ are not loaded");

  // The trailing slash must not matter: the path still counts as this root's own skills folder, so
  // the section is editable again and the note is gone.
  svc->SetSkillsDir(t.root() + "/skills/");
  m = svc->Manifest(nullptr).value();
  EXPECT_TRUE(m.Categories.back().Editable);
  EXPECT_EQ(m.Categories.back().Note, "");
}

// A section's directory may be missing, which reads as an empty list. A plain file in its place is
// an error, and that one section fails the whole manifest.
TEST(Manifest, FailsOnlyOnASectionThatCannotBeListed) {
  Tree t;
  t.put("llm", "a file where the section's directory should be\n");
  auto svc = t.service();
  auto m = svc->Manifest(nullptr);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(svc->ListFiles(*CategoryByDir("agents")).value().empty());  // missing: no error
  EXPECT_FALSE(svc->ListFiles(*CategoryByDir("llm")).has_value());
}

// Builds the manifest by hand, so that its JSON is fixed without a tree. An empty note or revision
// drops the key itself, while false values are still written. The lists keep their given order:
// server stays in front of llm.
TEST(Manifest, ItsJSONLeavesOutEmptyNotesAndRevisions) {
  spec::Manifest m;
  m.Categories = {{"server", false, false, "n"}, {"llm", true, true, ""}};
  m.Items = {{"tools/stray.yaml", true, true, ""}, {"llm/a.yaml", true, true, "0123abcd"}};
  m.Templates = {{"llm", "type: openai\n"}};
  m.ModelRefs = {"a/m"};
  m.ReasoningLevels = {{"a/m", {"high", "low"}}};
  m.ConfigVersion = "v";
  EXPECT_EQ(json::encode(json::Ordered(m)),
            R"({"categories":[{"id":"server","editable":false,"hot":false,"note":"n"},)"
            R"({"id":"llm","editable":true,"hot":true}],)"
            R"("items":[{"path":"tools/stray.yaml","exists":true,"hot":true},)"
            R"({"path":"llm/a.yaml","exists":true,"hot":true,"revision":"0123abcd"}],)"
            R"("templates":{"llm":"type: openai\n"},"modelRefs":["a/m"],)"
            R"("reasoningLevels":{"a/m":["high","low"]},"configVersion":"v"})");
}

// The path is taken relative to the section and must equal a listed item. A skill's folder alone
// is therefore not found, and an unknown section is simply false. The last path would lead to a
// file that exists, but no agents item has that name.
TEST(Has, AnswersFromTheListing) {
  Tree t(true);
  auto svc = t.service();
  EXPECT_TRUE(svc->Has("llm", "acme.yaml"));
  EXPECT_TRUE(svc->Has("skills", "notes/SKILL.md"));
  EXPECT_FALSE(svc->Has("skills", "notes"));
  EXPECT_FALSE(svc->Has("llm", "nope.yaml"));
  EXPECT_FALSE(svc->Has("policy", "x.yaml"));
  EXPECT_FALSE(svc->Has("agents", "../llm/acme.yaml"));
}

TEST(TemplateFor, TheFileTemplateWinsOverTheSkeleton) {
  const Strings refs = {"p/a", "p/b"};
  struct Case {
    const char* path;
    std::string want;
  };
  // A path with an embedded template of its own gets that text unchanged. Other paths get the
  // skeleton of their section, and for agents this includes the references p/a and p/b.
  const Case cases[] = {
      {"agents/main.md", templates::File("agents/main.md").value()},
      {"tools/http.yaml", templates::File("tools/http.yaml").value()},
      {"skills/tessarune-config-map/SKILL.md",
       templates::File("skills/tessarune-config-map/SKILL.md").value()},
      {"agents/researcher.md",
       "---\nmodel: \ndescription: \n# skills: [name]  the skills this agent may use; the names are the "
       "folders "
       "under skills/\n---\n# available models: p/a, p/b\n\n"},
      {"llm/acme.yaml", "type: openai\nbase_url: \nmodels: []\n"},
      {"llm/deepseek.yaml", "type: openai\nbase_url: \nmodels: []\n"},  // never the provider template
      {"mcps/github.yaml", templates::File("mcps/_example.yaml").value()},
      {"skills/my-skill/SKILL.md",
       "---\ndescription: \n---\n\n# Instructions\n\nWhat this skill does, and when to use it. The body is "
       "what the "
       "agent\nreads when it loads the skill.\n"},
  };
  for (const Case& c : cases) {
    auto got = TemplateFor(c.path, refs);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  // The server section cannot be edited, so asking for its template is a path error, even though
  // server/config.yaml is a file the manifest lists.
  auto server = TemplateFor("server/config.yaml", refs);
  ASSERT_FALSE(server.has_value());
  EXPECT_TRUE(IsWriteError(server.error(), KindPathInvalid));
  EXPECT_EQ(Skeleton("agents", {}),
            "---\nmodel: \ndescription: \n# skills: [name]  the skills this agent may use; "
            "the names are the folders under skills/\n---\n\n");
  EXPECT_EQ(Skeleton("server", refs), "");
  // A section without templates to offer and an unknown name both give an empty result, not an
  // error.
  EXPECT_TRUE(Templates("llm").empty());
  EXPECT_TRUE(Templates("nope").empty());
}

// The skeleton explains the section without setting anything, because each tool file has keys of
// its own.
TEST(TemplateFor, TheToolsSkeletonIsOnlyComments) {
  const std::string s = Skeleton("tools", {});
  // The final newline is cut off first; otherwise the split would end in an empty piece, which
  // does not start with # and would fail the loop.
  const Strings lines = text::split(s.substr(0, s.size() - 1), "\n");
  ASSERT_EQ(lines.size(), 15u);
  for (const std::string& l : lines) EXPECT_TRUE(l.starts_with("#")) << l;
  EXPECT_EQ(lines[0], "# tools/ one file = one tool:");
  EXPECT_EQ(lines[1], "#   http.yaml         request_get / request_post / request_put / request_delete");
  EXPECT_EQ(lines[4], "#   kb.yaml           knowledge base");
  EXPECT_EQ(
      lines[6],
      "#   config.yaml       config_get / config_validate / config_template / config_notices / config_tier / "
      "config_write");
  EXPECT_EQ(lines[8],
            "# ★ The content of the file IS **that tool's own configuration** (no outer wrapper key).");
  EXPECT_EQ(lines[14],
            "# ★ tools/ is hot-reloaded: the change takes effect on the next turn, no process restart.");
  // Saved as it is, the skeleton holds no document, and the parser reports this with its own error
  // for empty input.
  auto parsed = yaml::parse(s);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(is(parsed.error(), yaml::ErrEmpty));
}

}  // namespace
}  // namespace tessarune::spec
