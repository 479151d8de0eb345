// Construction, the round root, path resolution and the write boundary.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "fsx/fsx.h"
#include "helpers.h"
#include "support/temp_dir.h"

namespace tessarune::fsx {
namespace {

using test::make_local;
using testing::TempDir;

TEST(New, CanonicalRootsAndDefaults) {
  TempDir t;
  ASSERT_TRUE(fs::make_dirs(t / "real/extra"));
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "link").c_str()), 0);
  // The padding round the root and the blank extra root are both harmless: construction succeeds,
  // and the base directory comes out as the bare resolved path.
  auto l = New("  " + t / "link" + "  ", {"  ", t / "link/extra"}, {}, "", nullptr, nullptr);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  // Links are resolved: relative paths land in the real directory.
  EXPECT_EQ((*l)->AbsolutePath(Context(), ""), t / "real");
  // The extra root was given through the link but the write names the real directory, so the write
  // is allowed only if extra roots are resolved as well.
  EXPECT_TRUE((*l)->write(Context(), {.file_path = t / "real/extra/x.txt", .content = "x"}).has_value());
  EXPECT_EQ(t.read("real/extra/x.txt"), "x");

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // An empty root stands for the process's working directory, which is compared in resolved form
  // because roots are stored that way.
  auto here = New("", {}, {}, "", nullptr, nullptr);
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ((*here)->AbsolutePath(Context(), ""), path::real_path(cwd).value());
}

TEST(RoundRoot, TravelsInTheContext) {
  EXPECT_EQ(ProjectRoot(Context()), "");
  const Context ctx = WithProjectRoot(Context(), "/some/project");
  EXPECT_EQ(ProjectRoot(ctx), "/some/project");
  // Setting an empty root on a derived context hides the outer one, so "" reads back exactly as if
  // no root had been set.
  EXPECT_EQ(ProjectRoot(WithProjectRoot(ctx, "")), "");
}

TEST(AbsolutePath, AnchorsAtTheBaseDirectory) {
  TempDir t;
  ASSERT_TRUE(fs::make_dirs(t / "proj/sub"));
  ASSERT_TRUE(fs::make_dirs(t / "round"));
  ASSERT_EQ(::symlink((t / "proj/sub").c_str(), (t / "proj/jump").c_str()), 0);
  auto l = make_local(t / "proj");
  const Context round = WithProjectRoot(Context(), t / "round");
  struct Case {
    Context ctx;
    std::string in, want;
  };
  // Relative paths join the round root when the context carries one, and the local root otherwise.
  // An existing path has its links resolved, so "jump" becomes proj/sub, while a missing one is
  // cleaned as text. "~" is an ordinary directory name here, not the home directory.
  const std::vector<Case> cases = {
      {Context(), "", t / "proj"},
      {Context(), "   ", t / "proj"},
      {Context(), "sub/../sub/f.txt", t / "proj/sub/f.txt"},
      {Context(), "jump/f.txt", t / "proj/jump/f.txt"},  // f.txt does not exist: the path stays as cleaned
      {Context(), "jump", t / "proj/sub"},
      {Context(), "~/notes", t / "proj/~/notes"},
      {Context(), "/etc//hostname", "/etc/hostname"},
      {round, "", t / "round"},
      {round, "a/b", t / "round/a/b"},
      {round, "../proj/sub", t / "proj/sub"},  // reading has no boundary
  };
  for (const Case& c : cases) EXPECT_EQ(l->AbsolutePath(c.ctx, c.in), c.want) << c.in;
}

// With a round root in the context, writes are confined to that root and the extra roots, so the
// local's own proj is refused. Without one, proj is the boundary.
TEST(WriteRoots, RefuseEveryWayOut) {
  TempDir t;
  for (const char* d : {"proj", "round/sub", "data", "skills", "outside"}) ASSERT_TRUE(fs::make_dirs(t / d));
  ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "round/out").c_str()), 0);
  auto l = make_local(t / "proj", {.extra_roots = {t / "data", t / "skills"}});
  const Context round = WithProjectRoot(Context(), t / "round");
  const std::string q_round = text::quote(t / "round");
  struct Case {
    Context ctx;
    std::string path;
    std::string error;  // "" when the write succeeds
  };
  // Two refusals are told apart. "../../x.txt" leaves the root once cleaned and "is outside",
  // whereas "out/new.txt" stays under round as text and "resolves outside" because out links to
  // another directory. "out/deeper/new.txt" shows that the link is also found when directories
  // below it do not exist yet.
  const std::vector<Case> cases = {
      {round, "sub/new.txt", ""},
      {round, t / "data/d.txt", ""},
      {round, t / "skills/a/s.md", ""},
      {round, "../proj/p.txt",
       "path " + text::quote(t / "proj/p.txt") + " is outside the project root " + q_round},
      {round, "../../x.txt",
       "path " + text::quote(path::dir(t.path()) + "/x.txt") + " is outside the project root " + q_round},
      {round, "out/new.txt",
       "path " + text::quote(t / "round/out/new.txt") + " resolves outside the project root " + q_round},
      {round, "out/deeper/new.txt",
       "path " + text::quote(t / "round/out/deeper/new.txt") + " resolves outside the project root " +
           q_round},
      {Context(), "p.txt", ""},
      {Context(), t / "data/d2.txt", ""},
      {Context(), t / "outside/o.txt",
       "path " + text::quote(t / "outside/o.txt") + " is outside the project root " +
           text::quote(t / "proj")},
  };
  for (const Case& c : cases) {
    auto w = l->write(c.ctx, {.file_path = c.path, .content = "x"});
    if (c.error.empty()) {
      EXPECT_TRUE(w.has_value()) << c.path << ": " << w.error().message();
    } else {
      ASSERT_FALSE(w.has_value()) << c.path;
      EXPECT_EQ(w.error().message(), c.error);
    }
  }
  // The check has to come before parent directories are made. Otherwise a refused write to
  // out/deeper/new.txt would still leave a directory behind the link.
  EXPECT_FALSE(fs::exists(t / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(t / "outside/deeper"));
}

// Unlike a new file under a linked directory, an existing link is resolved before the root is
// compared. The message therefore names the target, outside/secret.txt, and says "is outside"
// rather than "resolves outside".
TEST(WriteRoots, AnExistingLinkedFileIsJudgedByItsTarget) {
  TempDir t;
  t.write("outside/secret.txt", "keep");
  ASSERT_TRUE(fs::make_dirs(t / "proj"));
  ASSERT_EQ(::symlink((t / "outside/secret.txt").c_str(), (t / "proj/innocent.txt").c_str()), 0);
  auto l = make_local(t / "proj");
  auto w = l->write(Context(), {.file_path = "innocent.txt", .content = "changed"});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "path " + text::quote(t / "outside/secret.txt") +
                                     " is outside the project root " + text::quote(t / "proj"));
  EXPECT_EQ(t.read("outside/secret.txt"), "keep");
}

TEST(WriteRoots, AFileInThePlaceOfADirectory) {
  TempDir t;
  t.write("proj/file", "");
  auto l = make_local(t / "proj");
  // The direct parent exists but is a file. The boundary check passes, since proj/file lies in the
  // root, and the failure comes from making the parent directory.
  auto below = l->write(Context(), {.file_path = "file/child.txt", .content = "x"});
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().message(),
            "failed to create parent directory: mkdir " + t / "proj/file" + ": not a directory");
  // One level deeper the boundary check itself fails: file/sub cannot be looked up beneath a
  // regular file. An error there refuses the write instead of being taken for a path that does not
  // exist yet.
  auto deeper = l->write(Context(), {.file_path = "file/sub/child.txt", .content = "x"});
  ASSERT_FALSE(deeper.has_value());
  EXPECT_TRUE(deeper.error().message().starts_with("cannot verify that " +
                                                   text::quote(t / "proj/file/sub/child.txt") +
                                                   " is inside " + text::quote(t / "proj") + ": "))
      << deeper.error().message();
  EXPECT_TRUE(deeper.error().message().ends_with("not a directory")) << deeper.error().message();
}

TEST(InsideRoot, FollowsLinks) {
  TempDir t;
  for (const char* d : {"root/a", "elsewhere"}) ASSERT_TRUE(fs::make_dirs(t / d));
  ASSERT_EQ(::symlink((t / "elsewhere").c_str(), (t / "root/away").c_str()), 0);
  auto l = make_local(t / "root");
  struct Case {
    std::string root, path;
    bool want;
  };
  // Both arguments are trimmed, and an empty root or path gives false rather than falling back to
  // the base directory. The path need not exist: root/a/new.txt is judged by its parent.
  const std::vector<Case> cases = {
      {t / "root", t / "root/a/new.txt", true},
      {" " + t / "root" + " ", " " + t / "root/a" + " ", true},
      {t / "root", t / "root", false},  // judged as a write: the root's own parent lies outside
      {t / "root", t / "root/away/x.txt", false},
      {t / "root", t / "elsewhere/x.txt", false},
      {t / "root", "a/new.txt", false},  // only absolute paths are judged
      {"", t / "root/a", false},
      {t / "root", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(l->InsideRoot(Context(), c.root, c.path), c.want) << c.root << " " << c.path;
}

}  // namespace
}  // namespace tessarune::fsx
