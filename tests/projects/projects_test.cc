/*
 * Drives the project registry through its public calls and checks both the returned values and the
 * JSON table left on disk. Each fixture test gets a registry over a table in its own temporary
 * directory, opened before the test and closed after it, so no rows carry over. The table on disk
 * is what the changes share: tests read it back raw, overwrite it by hand, and at the end let two
 * processes write it at once. The tests of paths and of the location change the working directory
 * and the environment, which belong to the whole process, and put the directory back.
 */
#include "projects/projects.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "support/temp_dir.h"

namespace tessarune::projects {
namespace {

using tessarune::testing::TempDir;

class Registry_ : public ::testing::Test {
 protected:
  void SetUp() override { reg = Open(table).value(); }
  void TearDown() override { ASSERT_TRUE(reg->Close()); }

  // Reads the file itself rather than a snapshot, so a test sees what was written. The table must
  // exist, so call it only after a change or after writing the file by hand.
  json::Json on_disk() { return json::parse(fs::read_file(table).value()).value(); }
  Project create(std::string_view name, std::string_view root) {
    return reg->Create(ctx, name, root).value();
  }

  // Comes first because table is built from it. Members are destroyed in reverse order, so the
  // registry handle goes before the directory object.
  TempDir dir;
  std::string table = dir / "data/projects.json";
  std::shared_ptr<Registry> reg;
  Context ctx;
};

TEST_F(Registry_, EmptyUntilTheFirstChange) {
  // Opening makes the data directory and the lock file but no table. A session in no project has
  // the empty string as its root, which is no error.
  EXPECT_TRUE(reg->Snapshot(ctx).value().Projects().empty());
  EXPECT_EQ(reg->RootOf(ctx, "s1").value(), "");
  EXPECT_FALSE(fs::exists(table));
  EXPECT_TRUE(fs::exists(dir / "data/.lock"));
  const Project p = create("", "/home/u/My Project!");
  EXPECT_EQ(p,
            (Project{.ID = "my-project", .Name = "My Project!", .Root = "/home/u/My Project!", .Order = 0}));
  // Compared as text, not as parsed JSON, so key order, indentation and the final newline are
  // fixed too.
  EXPECT_EQ(
      fs::read_file(table).value(),
      "{\n  \"version\": 1,\n  \"projects\": [\n    {\n      \"id\": \"my-project\",\n"
      "      \"name\": \"My Project!\",\n      \"root\": \"/home/u/My Project!\",\n      \"order\": 0,\n"
      "      \"sessions\": []\n    }\n  ]\n}\n");
}

TEST_F(Registry_, IdsFromTheRootsLastElement) {
  EXPECT_EQ(create("Work", "/a/my project").ID, "my-project") << "the name plays no part in the id";
  // Both roots give the slug "my-project", so the second id takes the suffix 2, and the third
  // below takes 3.
  EXPECT_EQ(create("", "/b/My-Project").ID, "my-project-2");
  const Project third = create("  Third  ", "/c/my_project/");
  EXPECT_EQ(third.ID, "my-project-3");
  EXPECT_EQ(third.Name, "Third");
  EXPECT_EQ(third.Root, "/c/my_project");
  EXPECT_EQ(third.Order, 2);
  // The slug of this element is empty, so the id falls back to "project". The root "/" further
  // down has no last element and shares that fallback, hence "project-3".
  EXPECT_EQ(create("", "/d/日本").ID, "project");
  EXPECT_EQ(create("", "/e/日本").ID, "project-2");
  const Project top = reg->Ensure(ctx, "/").value();
  EXPECT_EQ(top.ID, "project-3");
  EXPECT_EQ(top.Name, "project");
}

// Runs of other characters become one dash, and dashes at either end are dropped. U+212A and
// U+0130 lower-case to plain k and i, while ß becomes a dash. The input with the invalid byte is
// split into two literals because \xff would otherwise take the b as another hex digit.
TEST(Slug, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"My Project!", "my-project"},
      {"  --Hello,  World!! ", "hello-world"},
      {"Straße 2", "stra-e-2"},
      {"\u212Aelvin", "kelvin"},
      {"\u0130stanbul", "istanbul"},
      {"日本", ""},
      {"a\xff"
       "b",
       "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.in), c.want) << c.in;
  EXPECT_EQ(defaultName("/"), "project");
  EXPECT_EQ(defaultName("/x/y/"), "y");
}

// Roots are compared as bytes after cleaning: on Linux two roots differing in case are two folders.
TEST_F(Registry_, SameRootAfterCleaningOnly) {
  const Project a = create("", "/x/Proj");
  EXPECT_EQ(create("other name", "/x//Proj/./").ID, a.ID);
  const Project b = create("", "/x/proj");
  EXPECT_NE(b.ID, a.ID);
  EXPECT_EQ(reg->Snapshot(ctx).value().Projects().size(), 2u);
  EXPECT_TRUE(sameRoot("/x/a/", "/x/a"));
  EXPECT_FALSE(sameRoot("/x/A", "/x/a"));
}

TEST_F(Registry_, RootsAreMadeAbsolute) {
  // A blank root is refused, not taken as the working directory.
  auto empty = reg->Create(ctx, "x", "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "the project root must not be empty");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(create("", " rel/dir ").Root, std::string(cwd) + "/rel/dir");
}

TEST_F(Registry_, Update) {
  const Project a = create("", "/p/a");
  const Project b = create("", "/p/b");
  // The root is cleaned to /p/b before it is compared. The name in the same call was valid, so the
  // check on disk shows that an update applies as a whole or not at all.
  auto clash = reg->Update(ctx, a.ID, "renamed", "/p/b/", std::nullopt);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "another project already points at /p/b");
  EXPECT_EQ(on_disk()["projects"][0]["name"], "a") << "a failed change writes nothing";
  // nullopt leaves a field as it is, whereas a blank string is a value and is refused.
  auto blank = reg->Update(ctx, a.ID, "  ", std::nullopt, std::nullopt);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "the project name must not be empty");
  auto missing = reg->Update(ctx, "nope", "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrProjectNotFound));
  EXPECT_EQ(missing.error().message(), "project not found: nope");

  // A project's own root is no clash with itself.
  const Project moved = reg->Update(ctx, a.ID, " Alpha ", "/p/a", int64_t{5}).value();
  EXPECT_EQ(moved, (Project{.ID = a.ID, .Name = "Alpha", .Root = "/p/a", .Order = 5}));
  EXPECT_EQ(reg->Update(ctx, b.ID, std::nullopt, "/p/c", int64_t{5}).value().Root, "/p/c");
  // Equal orders: the smaller id first.
  const auto listed = reg->Snapshot(ctx).value().Projects();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ID, "a");
  EXPECT_EQ(listed[1].ID, "b");
}

TEST_F(Registry_, SessionsBelongToOneProject) {
  const Project a = create("", "/p/a");
  const Project b = create("", "/p/b");
  ASSERT_TRUE(reg->Attach(ctx, "s1", a.ID));
  // Attaching again to the same project succeeds and lists the session once; only another project
  // is refused.
  ASSERT_TRUE(reg->Attach(ctx, "s1", a.ID));
  EXPECT_EQ(reg->Snapshot(ctx).value().Get(a.ID)->Sessions, std::vector<std::string>{"s1"});
  auto taken = reg->Attach(ctx, "s1", b.ID);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "the session already belongs to the project \"a\"");
  auto blank = reg->Attach(ctx, " ", a.ID);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "the session id must not be empty");
  EXPECT_TRUE(is(reg->Attach(ctx, "s2", "zzz").error(), ErrProjectNotFound));
  EXPECT_EQ(reg->RootOf(ctx, "s1").value(), "/p/a");
  EXPECT_EQ(reg->Snapshot(ctx).value().ProjectOf("s1")->ID, "a");
  EXPECT_EQ(reg->Snapshot(ctx).value().ProjectOf(""), std::nullopt);

  ASSERT_TRUE(reg->Detach(ctx, "s1"));
  EXPECT_EQ(reg->RootOf(ctx, "s1").value(), "");
  ASSERT_TRUE(reg->Detach(ctx, "never-listed"));
  ASSERT_TRUE(reg->Attach(ctx, "s3", b.ID));
  // Deleting a project releases its sessions: s3 has no root afterwards.
  ASSERT_TRUE(reg->Delete(ctx, b.ID));
  EXPECT_EQ(reg->RootOf(ctx, "s3").value(), "");
  auto gone = reg->Delete(ctx, b.ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "project not found: b");
}

TEST_F(Registry_, OtherVersionsAndKeysAreKept) {
  ASSERT_TRUE(fs::make_dirs(dir / "data"));
  FILE* f = std::fopen(table.c_str(), "w");
  std::fputs(
      R"({"Version":2,"projects":[{"ID":"x","name":"X","root":"/x","order":3,"configDir":"/cfg","extra":1}]})",
      f);
  std::fclose(f);
  const auto snap = reg->Snapshot(ctx).value();
  ASSERT_EQ(snap.Projects().size(), 1u);
  EXPECT_EQ(snap.Projects()[0].ConfigDir, "/cfg");
  EXPECT_TRUE(snap.Projects()[0].Sessions.empty());
  // Session "s" is in no project, yet this call rewrites the table: version 2 becomes 1 and "ID"
  // becomes "id", while configDir survives.
  ASSERT_TRUE(reg->Detach(ctx, "s"));
  const json::Json back = on_disk();
  EXPECT_EQ(back["version"], 1);
  EXPECT_EQ(back["projects"][0]["configDir"], "/cfg");
  EXPECT_EQ(back["projects"][0]["id"], "x");

  f = std::fopen(table.c_str(), "w");
  std::fputs(R"({"projects":[{"order":"first"}]})", f);
  std::fclose(f);
  auto bad = reg->Snapshot(ctx);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("projects: parse " + table + ": ")) << bad.error().message();
  EXPECT_FALSE(reg->Create(ctx, "", "/y")) << "a change over an unreadable table writes nothing";
}

TEST(Open, PathsAndLocation) {
  auto empty = Open(" ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "projects: the table's path is empty");
  TempDir dir;
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto rel = Open("sub/projects.json").value();
  EXPECT_EQ(rel->path(), dir / "sub/projects.json");
  EXPECT_TRUE(fs::exists(dir / "sub/.lock"));
  ASSERT_TRUE(rel->Close());
  ASSERT_TRUE(rel->Close()) << "closing twice is no error";
  ASSERT_EQ(chdir(before), 0);

  unsetenv("TESSARUNE_PROJECTS_FILE");
  EXPECT_EQ(Location("/data"), "/data/projects.json");
  // Spaces around the value are trimmed, and a value of spaces only counts as unset.
  setenv("TESSARUNE_PROJECTS_FILE", "  /elsewhere/p.json ", 1);
  EXPECT_EQ(Location("/data"), "/elsewhere/p.json");
  setenv("TESSARUNE_PROJECTS_FILE", "  ", 1);
  EXPECT_EQ(Location("/data"), "/data/projects.json");
  unsetenv("TESSARUNE_PROJECTS_FILE");
}

// Two processes changing the table at once: every change of both is kept.
TEST(Processes, ConcurrentChangesAreAllKept) {
  TempDir dir;
  const std::string table = dir / "projects.json";
  constexpr int kEach = 25;
  std::vector<pid_t> children;
  for (const char* prefix : {"left", "right"}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The registry is opened in the child: a lock shared through an inherited handle would not
      // keep the two apart.
      auto reg = Open(table);
      bool all = reg.has_value();
      for (int i = 0; all && i < kEach; ++i) {
        // /left/p0 and /right/p0 both give the slug "p0", so the ids stay unique only if each
        // change sees the rows the other process wrote.
        all = (*reg)->Create(Context(), "", fmt::format("/{}/p{}", prefix, i)).has_value();
      }
      // _exit skips destructors and exit handlers, so the child does not tear down the TempDir or
      // the test framework state it copied from the parent.
      _exit(all ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto reg = Open(table).value();
  const auto projects = reg->Snapshot(Context()).value().Projects();
  std::set<std::string> roots, ids;
  for (const auto& p : projects) {
    roots.insert(p.Root);
    ids.insert(p.ID);
  }
  EXPECT_EQ(projects.size(), 2u * kEach);
  EXPECT_EQ(roots.size(), 2u * kEach);
  EXPECT_EQ(ids.size(), 2u * kEach) << "ids stay unique across processes";
}

}  // namespace
}  // namespace tessarune::projects
