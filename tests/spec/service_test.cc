/*
 * Exercises how a service settles its roots, its data and log directories, its pending marks and
 * its secrets. The root tests run in a temporary tree with a changed working directory and cleared
 * variables, because relative paths and fallbacks depend on process-wide state. Creating
 * directories is part of the contract, so many checks ask both which path came back and whether it
 * exists on disk. Later tests drain marks while another thread writes them, and compare the
 * secrets a config was loaded with against what they resolve to now.
 */
#include "spec/service.h"

#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "support/fake_secret_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tree.h"

namespace tessarune::spec {
namespace {

using ::tessarune::testing::FakeSecretStore;
using ::tessarune::testing::ScopedEnv;
using ::tessarune::testing::TempDir;

// Holds the current names and the two old ones, TESSARUNE_CONFIG_DIR and PROJECT_ROOT; one left
// set by the calling shell would change the expected roots.
const char* const kRootVars[] = {"TESSARUNE_ROOT", "TESSARUNE_CONFIG_ROOT", "TESSARUNE_CONFIG_DIR",
                                 "TESSARUNE_DEFAULT_PROJECT_ROOT", "PROJECT_ROOT"};

// A temporary tree with the working directory at <t>/wd and none of the root variables set.
class Roots {
 public:
  // Changes the working directory of the whole process, so tests using this class must not run at
  // the same time in one process.
  Roots() {
    for (const char* v : kRootVars) env.unset(v);
    (void)fs::make_dirs(t / "wd");
    // The old directory has to be read before the chdir below; "/" stands in when it cannot be
    // read.
    char buf[4096];
    old_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir((t / "wd").c_str()), 0);
  }
  // The destructor body runs before the members are destroyed, so the process has left the
  // temporary tree by the time t goes.
  ~Roots() { (void)::chdir(old_.c_str()); }

  // "<t>" in s replaced by the temporary directory.
  std::string at(std::string_view s) const { return text::replace_all(s, "<t>", t.path()); }

  TempDir t;
  ScopedEnv env;

 private:
  std::string old_;
};

// Builds the exact notice text, since the test compares whole lists of notices.
std::string renamed(const char* old_name, const char* new_name) {
  return std::string(old_name) + " was renamed to " + new_name + "; the old name still works, but it will go";
}

TEST(NewService, ResolvesRootsFromArgumentsEnvironmentAndDefaults) {
  // Paths are written with "<t>" and expanded by Roots::at for each row, because the temporary
  // directory is not known when the table is built.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* root_arg;
    const char* project_arg;
    const char* home;
    const char* want_root;
    const char* want_project;
    bool defaulted;
    bool project_exists;  // created as the project root, or as the parent of a defaulted root
    std::vector<std::string> notices;
  };
  // The rows pin two orders. The project root comes from the argument, the new variable, the old
  // variable, <home>/projects/default, then the working directory. The config root comes from the
  // argument, the new variable, the old variable, <home>/configs, then .tessarune under the
  // project root. An old name gives a notice only when its value is really used, so a row where
  // something else wins expects none.
  const Case cases[] = {
      {"home only", {}, "", "", "<t>/h", "<t>/h/configs", "<t>/h/projects/default", true, true, {}},
      {"nothing at all", {}, "", "", "", "<t>/wd/.tessarune", "<t>/wd", true, false, {}},
      {"home from the environment",
       {{"TESSARUNE_ROOT", " <t>/eh "}},
       "",
       "",
       "",
       "<t>/eh/configs",
       "<t>/eh/projects/default",
       true,
       true,
       {}},
      {"the option wins over TESSARUNE_ROOT",
       {{"TESSARUNE_ROOT", "<t>/eh"}},
       "",
       "",
       "<t>/h",
       "<t>/h/configs",
       "<t>/h/projects/default",
       true,
       true,
       {}},
      {"old config variable only",
       {{"TESSARUNE_CONFIG_DIR", "<t>/x"}},
       "",
       "",
       "",
       "<t>/x",
       "<t>/wd",
       false,
       false,
       {renamed("TESSARUNE_CONFIG_DIR", "TESSARUNE_CONFIG_ROOT")}},
      {"blank config variable counts as unset",
       {{"TESSARUNE_CONFIG_ROOT", "   "}},
       "",
       "",
       "",
       "<t>/wd/.tessarune",
       "<t>/wd",
       true,
       false,
       {}},
      {"new config variable wins over the old",
       {{"TESSARUNE_CONFIG_ROOT", "<t>/new"}, {"TESSARUNE_CONFIG_DIR", "<t>/old"}},
       "",
       "",
       "",
       "<t>/new",
       "<t>/wd",
       false,
       false,
       {}},
      {"old project variable, with a home",
       {{"PROJECT_ROOT", "<t>/p"}},
       "",
       "",
       "<t>/h",
       "<t>/h/configs",
       "<t>/p",
       true,
       false,
       {renamed("PROJECT_ROOT", "TESSARUNE_DEFAULT_PROJECT_ROOT")}},
      {"new project variable wins over the old",
       {{"TESSARUNE_DEFAULT_PROJECT_ROOT", "<t>/np"}, {"PROJECT_ROOT", "<t>/p"}},
       "",
       "",
       "",
       "<t>/np/.tessarune",
       "<t>/np",
       true,
       true,
       {}},
      {"both old names, in the order they are read",
       {{"PROJECT_ROOT", "<t>/p"}, {"TESSARUNE_CONFIG_DIR", "<t>/x"}},
       "",
       "",
       "",
       "<t>/x",
       "<t>/p",
       false,
       false,
       {renamed("PROJECT_ROOT", "TESSARUNE_DEFAULT_PROJECT_ROOT"),
        renamed("TESSARUNE_CONFIG_DIR", "TESSARUNE_CONFIG_ROOT")}},
      {"arguments win over every variable",
       {{"TESSARUNE_CONFIG_ROOT", "<t>/new"}, {"PROJECT_ROOT", "<t>/p"}},
       " <t>/c ",
       "<t>/p2",
       "",
       "<t>/c",
       "<t>/p2",
       false,
       false,
       {}},
      {"relative arguments resolve against the working directory",
       {},
       "conf/../cfg",
       "proj",
       "",
       "<t>/wd/cfg",
       "<t>/wd/proj",
       false,
       false,
       {}},
  };
  for (const Case& c : cases) {
    // Every row gets its own tree, so a directory created for one row cannot satisfy the existence
    // checks of another.
    Roots r;
    for (const auto& [k, v] : c.env) r.env.set(k, r.at(v));
    // An empty home counts as not given, which lets TESSARUNE_ROOT take effect in the rows that
    // set it.
    auto s = NewService(r.at(c.root_arg), r.at(c.project_arg), {WithHome(r.at(c.home))});
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    const Service& svc = **s;
    EXPECT_EQ(svc.Root(), r.at(c.want_root)) << c.name;
    EXPECT_EQ(svc.DefaultProjectRoot(), r.at(c.want_project)) << c.name;
    EXPECT_EQ(svc.RootIsDefaulted(), c.defaulted) << c.name;
    EXPECT_EQ(svc.Notices(), c.notices) << c.name;
    // Only a defaulted root and a project root derived from the home are created.
    EXPECT_EQ(fs::is_dir(svc.Root()), c.defaulted) << c.name;
    // The working directory already exists because Roots makes it, so its existence would prove
    // nothing. The comparison uses the unexpanded text of the table.
    if (std::string(c.want_project) != "<t>/wd") {
      EXPECT_EQ(fs::is_dir(svc.DefaultProjectRoot()), c.project_exists) << c.name;
    }
    // A new service has nothing pending and neither a skills directory nor a store; those are set
    // afterwards.
    EXPECT_TRUE(svc.Marks().empty());
    EXPECT_TRUE(svc.SkillsDir().empty());
    EXPECT_EQ(svc.SecretStore(), nullptr);
  }
}

TEST(NewService, ReportsWhatItCannotCreate) {
  Roots r;
  // A plain file where a directory is needed makes mkdir fail. Both roots would lie below it, and
  // the error names the project root, so that one is created first.
  r.t.write("file", "not a directory");
  auto project = NewService("", "", {WithHome(r.at("<t>/file"))});
  ASSERT_FALSE(project.has_value());
  EXPECT_TRUE(project.error().message().starts_with(
      r.at("config: create the default project root \"<t>/file/projects/default\": mkdir <t>/file")))
      << project.error().message();

  // A project root taken from a variable is not created, so the failure now comes from the config
  // root derived from it, <t>/file/.tessarune.
  r.env.set("TESSARUNE_DEFAULT_PROJECT_ROOT", r.at("<t>/file"));
  auto root = NewService("", "");
  ASSERT_FALSE(root.has_value());
  EXPECT_TRUE(
      root.error().message().starts_with(r.at("config: create config root \"<t>/file/.tessarune\": ")))
      << root.error().message();
}

TEST(NewServiceAt, TakesExactlyTheRootsGiven) {
  Roots r;
  // Both variables would change the result of NewService; here they must have no effect.
  r.env.set("TESSARUNE_CONFIG_ROOT", r.at("<t>/env")).set("TESSARUNE_ROOT", r.at("<t>/eh"));
  auto s = NewServiceAt("cfg", "", {WithHome(r.at("  <t>/h  "))});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The given root is still made absolute and the home trimmed, but an empty project root stays
  // empty and nothing is created.
  EXPECT_EQ((*s)->Root(), r.at("<t>/wd/cfg"));
  EXPECT_EQ((*s)->DefaultProjectRoot(), "");
  EXPECT_EQ((*s)->Home(), r.at("<t>/h"));
  EXPECT_FALSE((*s)->RootIsDefaulted());
  EXPECT_TRUE((*s)->Notices().empty());
  EXPECT_FALSE(fs::exists(r.at("<t>/wd/cfg")));

  // An empty root stays empty too and is not resolved to the working directory.
  auto empty = NewServiceAt("", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->Root(), "");
}

TEST(EnsureDefaultProjectRoot, CreatesOnlyARootDerivedFromHome) {
  Roots r;
  auto made = EnsureDefaultProjectRoot(r.at("<t>/h"));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(*made, r.at("<t>/h/projects/default"));
  EXPECT_TRUE(fs::is_dir(*made));

  // With the project root set by a variable, the empty result says that there was nothing to
  // derive: neither the variable's directory nor anything under the home is created.
  r.env.set("PROJECT_ROOT", r.at("<t>/p"));
  auto from_env = EnsureDefaultProjectRoot(r.at("<t>/h2"));
  ASSERT_TRUE(from_env.has_value());
  EXPECT_EQ(*from_env, "");
  EXPECT_FALSE(fs::exists(r.at("<t>/p")));
  EXPECT_FALSE(fs::exists(r.at("<t>/h2")));
}

TEST(Service, DataDirAndLogFileResolveAgainstHomeOrRoot) {
  Roots r;
  auto with_home = NewServiceAt(r.at("<t>/root"), r.at("<t>/proj"), {WithHome(r.at("<t>/h"))}).value();
  auto no_home = NewServiceAt(r.at("<t>/root"), r.at("<t>/proj")).value();

  // A blank setting falls back to "state" under the home, and the directory is created.
  EXPECT_EQ(with_home->DataDir("  ").value(), r.at("<t>/h/state"));
  EXPECT_TRUE(fs::is_dir(r.at("<t>/h/state")));
  EXPECT_EQ(with_home->DataDir(r.at("<t>/abs/data")).value(), r.at("<t>/abs/data"));
  // Without a home, relative paths start at the config root and are normalised: runtime/../data
  // becomes <t>/root/data.
  EXPECT_EQ(no_home->DataDir("runtime/../data").value(), r.at("<t>/root/data"));
  EXPECT_TRUE(fs::is_dir(r.at("<t>/root/data")));

  // Blank means no log file at all, whereas a blank data directory has a default.
  EXPECT_EQ(with_home->LogFile(" ").value(), "");
  EXPECT_EQ(with_home->LogFile("logs/a.log").value(), r.at("<t>/h/logs/a.log"));
  EXPECT_TRUE(fs::is_dir(r.at("<t>/h/logs")));
  // Only the parent directory is made; the log file itself is left to whoever opens it.
  EXPECT_FALSE(fs::exists(r.at("<t>/h/logs/a.log")));
  EXPECT_EQ(no_home->LogFile("x.log").value(), r.at("<t>/root/x.log"));

  // An empty file named "blocked" takes the place of a parent directory, so both calls below must
  // fail, each with its own prefix.
  r.t.write("h/blocked", "");
  auto data = with_home->DataDir("blocked/state");
  ASSERT_FALSE(data.has_value());
  EXPECT_TRUE(data.error().message().starts_with("config: create data directory: "))
      << data.error().message();
  auto log = with_home->LogFile("blocked/x/a.log");
  ASSERT_FALSE(log.has_value());
  EXPECT_TRUE(log.error().message().starts_with("config: create log directory: ")) << log.error().message();
}

TEST(Service, ResolveDirUsesTheProjectRoot) {
  // The expected results depend on the text of the paths alone: relative ones join the project
  // root, blank stays empty, and absolute ones are trimmed and kept.
  auto s = NewServiceAt("/cfg", "/proj").value();
  EXPECT_EQ(s->ResolveDir("web/dist"), "/proj/web/dist");
  EXPECT_EQ(s->ResolveDir("  "), "");
  EXPECT_EQ(s->ResolveDir(" /srv/static "), "/srv/static");
}

TEST(Service, MarksAreSortedAndDrainedOnce) {
  auto s = NewServiceAt("/cfg", "").value();
  s->Mark("tools/http.yaml");
  s->Mark("");
  s->MarkSecret("mcp", "github");
  // An unknown group is filed under llm, giving llm/deepseek.yaml. Empty paths and empty names
  // leave no mark.
  s->MarkSecret("other", "deepseek");
  s->MarkSecret("mcp", "");
  s->Mark("agents/main.md");
  const std::vector<std::string> want = {"agents/main.md", "llm/deepseek.yaml", "mcps/github.yaml",
                                         "tools/http.yaml"};
  // Reading twice shows that Marks leaves the list in place; only DrainMarks empties it.
  EXPECT_EQ(s->Marks(), want);
  EXPECT_EQ(s->Marks(), want);
  EXPECT_EQ(s->DrainMarks(), want);
  EXPECT_TRUE(s->DrainMarks().empty());
  EXPECT_TRUE(s->Marks().empty());
}

// Marks written while another task drains are never lost: each lands in exactly one drain.
TEST(Service, MarksWrittenDuringDrainsAreNotLost) {
  auto s = NewServiceAt("/cfg", "").value();
  constexpr int kMarks = 2000;
  std::vector<std::string> drained;
  std::thread writer([&] {
    // Distinct names make a lost mark or one drained twice visible in the final count and
    // comparison.
    for (int i = 0; i < kMarks; ++i) s->Mark(fmt::format("agents/a{:04}.md", i));
  });
  // Only this thread touches the drained list until both joins are done, so the list needs no lock
  // of its own.
  std::thread drainer([&] {
    for (int i = 0; i < 200; ++i) {
      auto got = s->DrainMarks();
      drained.insert(drained.end(), got.begin(), got.end());
    }
  });
  writer.join();
  drainer.join();
  // The drainer may finish its 200 rounds before the writer is done, so whatever is left is
  // collected here.
  auto rest = s->DrainMarks();
  drained.insert(drained.end(), rest.begin(), rest.end());
  std::sort(drained.begin(), drained.end());
  // The size shows that nothing was lost. Sorting puts equal names side by side, so adjacent_find
  // shows that nothing came out twice.
  ASSERT_EQ(drained.size(), static_cast<size_t>(kMarks));
  EXPECT_EQ(std::adjacent_find(drained.begin(), drained.end()), drained.end());
}

// A key or token the running generation resolved counts as moved once it resolves to anything else:
// stored, replaced or removed in the keyring behind the service's back, or its key file rewritten.
TEST(Service, SecretsMovedSinceTheLoad) {
  testing::Tree tree(/*copy=*/true);
  const std::string keyFile = tree.dir.write("acme.key", "k-file\n");
  auto store = std::make_shared<FakeSecretStore>();
  store->entries["llm:acme"] = "k1";
  auto svc = tree.service();
  svc->SetSecretStore(store);
  const auto load = [&] {
    auto cfg = svc->Load();
    EXPECT_TRUE(cfg) << cfg.error().message();
    return *cfg;
  };

  // This config is the baseline that the steps below are compared with.
  const ConfigPtr first = load();
  EXPECT_EQ(first->Providers.at("acme").APIKey, "k1");
  std::vector<std::string> vars;
  // MCP_FILES_TOKEN is listed although the store holds no such token. A secret looked up and not
  // found is recorded too, which is how storing one later can be noticed.
  for (const auto& [var, digest] : first->SecretDigests()) vars.push_back(var);
  EXPECT_EQ(vars, (std::vector<std::string>{"LLM_ACME_API_KEY", "MCP_FILES_TOKEN"}));
  // The digests must not contain the key in clear text.
  for (const auto& [var, digest] : first->SecretDigests()) EXPECT_EQ(digest.find("k1"), std::string::npos);
  EXPECT_FALSE(svc->SecretsMoved(*first));
  EXPECT_EQ(load()->SecretsDigest(), first->SecretsDigest()) << "the same secrets, another digest";

  struct Step {
    const char* what;
    std::function<void()> change;
    bool moved;
  };
  // A failing keyring gives no evidence of a change, so the last step expects false.
  const Step steps[] = {
      {"a key replaced", [&] { store->entries["llm:acme"] = "k2"; }, true},
      {"the key put back", [&] { store->entries["llm:acme"] = "k1"; }, false},
      {"a token stored", [&] { store->entries["mcp:files"] = "t1"; }, true},
      {"a key removed", [&] { store->entries.erase("llm:acme"); }, true},
      {"the keyring not to be asked", [&] { store->failure = ErrKeyringUnavailable; }, false},
  };
  for (const Step& step : steps) {
    // Each step starts again from the state that was loaded, so no step depends on the one before
    // it.
    store->failure.reset();
    store->entries = {{"llm:acme", "k1"}};
    step.change();
    EXPECT_EQ(svc->SecretsMoved(*first), step.moved) << step.what;
  }
  // The key is k1 as before; the added token alone must change the overall digest.
  store->failure.reset();
  store->entries = {{"llm:acme", "k1"}, {"mcp:files", "t1"}};
  EXPECT_NE(load()->SecretsDigest(), first->SecretsDigest());

  // A keyring that stops answering is given up by the checks, once.
  store->entries = {{"llm:acme", "k1"}};
  // Loaded while the keyring still answers, so that the silence is first met by the checks.
  const ConfigPtr answered = load();
  store->failure = Error::join("the keyring is not available: it did not answer within 5s",
                               {ErrKeyringUnavailable, ErrKeyringNoAnswer});
  store->calls = 0;
  EXPECT_FALSE(svc->SecretsMoved(*answered));
  store->failure.reset();
  store->entries = {{"llm:acme", "k2"}};
  // The key really is k2 now and the store would answer, but the check no longer asks. One call in
  // total also means that the first check stopped after its first unanswered look-up, though two
  // variables are recorded.
  EXPECT_FALSE(svc->SecretsMoved(*answered));
  EXPECT_EQ(store->calls, 1) << "a silent keyring was asked again on the next check";

  // The variable takes precedence over the k2 still in the keyring, and the file's trailing
  // newline is trimmed.
  tree.env.set("LLM_ACME_API_KEY", "@file:" + keyFile);
  const ConfigPtr fromFile = load();
  EXPECT_EQ(fromFile->Providers.at("acme").APIKey, "k-file");
  EXPECT_FALSE(svc->SecretsMoved(*fromFile));
  tree.dir.write("acme.key", "k-file-2\n");
  EXPECT_TRUE(svc->SecretsMoved(*fromFile)) << "a rewritten key file";
  // A key file that cannot be read counts as moved, unlike a keyring that cannot be asked.
  std::filesystem::remove(keyFile);
  EXPECT_TRUE(svc->SecretsMoved(*fromFile)) << "an unreadable key file";
}

TEST(Service, SkillsDirectoryElsewhere) {
  Roots r;
  auto s = NewServiceAt(r.at("<t>/root"), "").value();
  EXPECT_EQ(s->skillsElsewhere(), "");
  // The trailing slash is dropped, and <root>/skills is the usual place, so it does not count as
  // elsewhere.
  s->SetSkillsDir(r.at("<t>/root/skills/"));
  EXPECT_EQ(s->SkillsDir(), r.at("<t>/root/skills"));
  EXPECT_EQ(s->skillsElsewhere(), "");
  // A relative directory resolves against the working directory, not against the config root.
  s->SetSkillsDir("shared/skills");
  EXPECT_EQ(s->SkillsDir(), r.at("<t>/wd/shared/skills"));
  EXPECT_EQ(s->skillsElsewhere(), r.at("<t>/wd/shared/skills"));
  s->SetSkillsDir("");
  EXPECT_EQ(s->SkillsDir(), "");

  // Without a root there is no usual place to compare with, so nothing is reported as elsewhere.
  auto rootless = NewServiceAt("", "").value();
  rootless->SetSkillsDir("/x/skills");
  EXPECT_EQ(rootless->skillsElsewhere(), "");
}

TEST(Service, SamePath) {
  Roots r;
  EXPECT_TRUE(Service::samePath("a/b", "a/b"));
  // Paths are made absolute and normalised before comparing: the trailing slash and the "." step
  // drop out.
  EXPECT_TRUE(Service::samePath("a/b/", r.at("<t>/wd/a/./b")));
  EXPECT_FALSE(Service::samePath("a", "b"));
  // Links are not followed.
  ASSERT_EQ(::symlink(r.at("<t>/wd").c_str(), r.at("<t>/link").c_str()), 0);
  // The link leads to the same directory, yet the two paths differ as text and so count as
  // different.
  EXPECT_FALSE(Service::samePath(r.at("<t>/link"), r.at("<t>/wd")));
}

TEST(Service, SecretStoreIsInstalledAndRemoved) {
  auto s = NewServiceAt("/cfg", "").value();
  auto store = std::make_shared<FakeSecretStore>();
  s->SetSecretStore(store);
  EXPECT_EQ(s->SecretStore(), store);
  // Passing null takes the installed store away again.
  s->SetSecretStore(nullptr);
  EXPECT_EQ(s->SecretStore(), nullptr);
}

}  // namespace
}  // namespace tessarune::spec
