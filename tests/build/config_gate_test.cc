// The configuration gate over a real service, and where the skills directory is found.
#include "build/config_gate.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "build/skills.h"
#include "builder_tree.h"

namespace tessarune::build {
namespace {

using ::tessarune::testing::attr_text;
using ::tessarune::testing::LogRecords;
using ::tessarune::testing::TempDir;
using testing::agentFile;
using testing::BuilderTree;

// Puts a gate over a real service on a tree on disk. The tests go in through the gate and check
// the result on disk or through svc, which is the same service the gate holds, so its marks show
// what the gate wrote. A fatal failure in SetUp keeps the test body from running with a null gate.
class ConfigGateTree : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = tree.service();
    ASSERT_NE(svc, nullptr);
    gate = newConfigGate(svc);
    ASSERT_NE(gate, nullptr);
  }
  // Declared first so that it is destroyed last, after svc and gate have let go of the service
  // that works on its directory.
  BuilderTree tree;
  std::shared_ptr<spec::Service> svc;
  std::shared_ptr<const configGate> gate;
};

TEST_F(ConfigGateTree, OwnsEveryAbsolutePathStrictlyBelowTheRoot) {
  EXPECT_EQ(gate->root(), tree.root());
  EXPECT_TRUE(gate->OwnsPath(tree.at("agents/main.md")));
  // Ownership goes by the place of the path alone: neither the file nor its section has to exist.
  EXPECT_TRUE(gate->OwnsPath(tree.at("no/such/section.txt")));
  EXPECT_FALSE(gate->OwnsPath(tree.root()));
  // The text starts with the root, yet the path leads out of it, so comparing prefixes without
  // resolving the dots would wrongly accept it.
  EXPECT_FALSE(gate->OwnsPath(tree.root() + "/../elsewhere"));
  EXPECT_FALSE(gate->OwnsPath(tree.project() + "/a.txt"));
  // A relative path is not owned, even though the root does hold a file of that name.
  EXPECT_FALSE(gate->OwnsPath("agents/main.md"));

  auto outside = gate->rel(tree.project());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            "path \"" + tree.project() + "\" is outside the configuration root \"" + tree.root() + "\"");
}

TEST_F(ConfigGateTree, ReadsAndWritesThroughTheService) {
  auto read = gate->ReadConfig(tree.at("agents/main.md"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->content, tree.dir.read("root/agents/main.md"));
  EXPECT_EQ(read->revision.size(), 8u);

  auto missing = gate->ReadConfig(tree.at("agents/ghost.md"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read file: agents/ghost.md does not exist");
  EXPECT_FALSE(gate->ReadConfig(tree.at("secrets/x.txt"))) << "the read gate refuses an unknown section";

  const std::string changed = agentFile("model: acme/chat", "Changed.");
  // The revision just read still matches the file, so the write goes through.
  ASSERT_TRUE(gate->WriteConfig(tree.at("agents/main.md"), changed, read->revision));
  EXPECT_EQ(tree.dir.read("root/agents/main.md"), changed);
  EXPECT_EQ(svc->Marks(), (std::vector<std::string>{"agents/main.md"}));

  // The same revision again, but the write above has changed the file since, so this one is a
  // conflict and leaves the disk as it was.
  auto stale = gate->WriteConfig(tree.at("agents/main.md"), agentFile("model: acme/chat"), read->revision);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(spec::IsWriteError(stale.error(), spec::KindWriteConflict)) << stale.error().message();
  EXPECT_EQ(tree.dir.read("root/agents/main.md"), changed);

  // No base revision is given, so a stale one cannot be the cause: the unclosed bracket in the
  // front matter is what gets refused.
  auto broken = gate->WriteConfig(tree.at("agents/main.md"), "---\nmodel: [\n---\n", "");
  ASSERT_FALSE(broken);
  EXPECT_EQ(tree.dir.read("root/agents/main.md"), changed);
}

TEST(ConfigGate, NoneWithoutAServiceOrRoot) {
  EXPECT_EQ(newConfigGate(nullptr), nullptr);
  // The path lies below this gate's root, so the missing service is what makes the answer no.
  const configGate unwired(nullptr, "/root");
  EXPECT_FALSE(unwired.OwnsPath("/root/agents/main.md"));
}

// Runs in dir for one test, then back.
class InDir {
 public:
  // The old directory is read in the initialiser, before the change; afterwards it could no longer
  // be found. The working directory belongs to the whole process, not to this object.
  explicit InDir(const std::string& dir) : saved_(fs::working_dir().value()) {
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  // Runs on an early return from a fatal check too, so a failed case does not leave the process in
  // its directory.
  ~InDir() { (void)::chdir(saved_.c_str()); }

 private:
  std::string saved_;
};

TEST(SkillsDir, WhereTheDirectoryIsFound) {
  // The .keep files exist to create their directories. base/one/two sits two levels below the
  // directory that holds .tessarune/skills, and bare has no skills at all.
  TempDir dir;
  dir.write("base/.tessarune/skills/a/SKILL.md", "x");
  dir.write("base/one/two/.keep", "");
  dir.write("root/skills/b/SKILL.md", "x");
  dir.write("bare/.keep", "");
  dir.write("a-file", "x");
  dir.write("cwd/rel/skills/.keep", "");
  const std::string warning = "[agent] AGENTKIT_SKILLS_DIR points at a missing dir, skills disabled";

  struct Case {
    std::string name;
    std::optional<std::string> var;  // none: unset
    std::string root;
    std::string cwd;
    std::optional<std::string> want;
    bool warns = false;
  };
  // A variable that is not blank is trimmed, resolved against the working directory and decides
  // alone, so a missing directory gives none even with root/skills present. Otherwise root/skills
  // comes first, then the walk upward: from base/one/two through base/one to base, which has
  // .tessarune/skills.
  const std::vector<Case> cases = {
      {"the configuration root's", std::nullopt, dir / "root", dir / "base/one/two", dir / "root/skills"},
      {"upward from the working directory", std::nullopt, dir / "bare", dir / "base/one/two",
       dir / "base/.tessarune/skills"},
      {"the working directory's own", std::nullopt, "", dir / "base", dir / "base/.tessarune/skills"},
      {"none anywhere", std::nullopt, dir / "bare", dir / "bare", std::nullopt},
      {"a set variable decides alone", dir / "missing", dir / "root", dir / "base/one/two", std::nullopt,
       true},
      {"a file is no directory", dir / "a-file", dir / "root", dir / "bare", std::nullopt, true},
      {"a relative variable", " rel/skills ", "", dir / "cwd", dir / "cwd/rel/skills"},
      {"a blank variable counts as unset", "  ", dir / "root", dir / "bare", dir / "root/skills"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::tessarune::testing::ScopedEnv env;
    if (c.var) {
      env.set(std::string(kSkillsDirVar), *c.var);
    } else {
      // Clears a value the environment of the test run may bring along, which would otherwise
      // decide the case.
      env.unset(std::string(kSkillsDirVar));
    }
    InDir in(c.cwd);
    // A new log for the case, so the count below holds no warnings of earlier ones.
    auto logs = std::make_shared<LogRecords>();
    EXPECT_EQ(ResolveSkillsDir(logging::Logger(logs), c.root), c.want);
    auto warned = logs->with_message(warning);
    ASSERT_EQ(warned.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      // The warning repeats the variable's value as it was set.
      EXPECT_EQ(attr_text(warned[0], "dir"), *c.var);
    }
  }
}

}  // namespace
}  // namespace tessarune::build
