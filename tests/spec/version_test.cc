#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/ids.h"
#include "spec/service.h"
#include "tree.h"

namespace tessarune::spec {
namespace {

using testing::Tree;
using Digests = std::map<std::string, std::string>;

void set_mtime(const std::string& p, long seconds) {
  const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

// The text hashed for one directory, built by hand from what stat reports.
std::string line(const std::string& full, const std::string& rel, const std::string& digest) {
  struct stat st {};
  EXPECT_EQ(::lstat(full.c_str(), &st), 0);
  const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return rel + " " + std::to_string(st.st_size) + " " + std::to_string(ns) + " " + digest + "\n";
}

TEST(Version, TheDigestIsOverHeaderAndEntryLines) {
  Tree t;
  t.put("skills/a/SKILL.md", "skill");
  t.put("skills/b.md", "b");
  auto svc = t.service();
  const std::string skills = t.at("skills");
  const std::string want = skills + "\n" + line(skills + "/a", "a", "") +
                           line(skills + "/a/SKILL.md", "a/SKILL.md", sha256_hex("skill")) +
                           line(skills + "/b.md", "b.md", sha256_hex("b"));
  const Digests dirs = svc->HotDirFingerprints();
  ASSERT_EQ(dirs.size(), 5u);
  EXPECT_EQ(dirs.at("skills"), sha256_hex(want));
  EXPECT_EQ(dirs.at("agents"), sha256_hex(t.at("agents") + "\n"));

  std::string all;
  for (const char* d : {"agents", "llm", "mcps"}) all += t.at(d) + "\n";
  all += want + t.at("tools") + "\n";
  EXPECT_EQ(svc->Fingerprint(), sha256_hex(all));
  EXPECT_EQ(svc->DescribeHotDirs(), t.at("agents") + ", " + t.at("llm") + ", " + t.at("mcps") + ", " +
                                        t.at("skills") + ", " + t.at("tools"));
}

TEST(Version, WhatChangesTheVersionAndWhatDoesNot) {
  Tree t(true);
  auto svc = t.service();
  const std::string v0 = svc->Fingerprint();
  const Digests d0 = svc->HotDirFingerprints();

  // Server files and a new empty hot directory do not count.
  t.put("server/extra.yaml", "log_level: debug\n");
  t.remove("mcps");
  const std::string without_mcps = svc->Fingerprint();
  ASSERT_EQ(::mkdir(t.at("mcps").c_str(), 0755), 0);
  EXPECT_EQ(svc->Fingerprint(), without_mcps);

  // Only the modification time of an agent file.
  const Digests before = svc->HotDirFingerprints();
  const std::string v1 = svc->Fingerprint();
  set_mtime(t.at("agents/main.md"), 1000000000);
  const Digests after = svc->HotDirFingerprints();
  EXPECT_NE(svc->Fingerprint(), v1);
  EXPECT_NE(after.at("agents"), before.at("agents"));
  EXPECT_EQ(after.at("llm"), before.at("llm"));

  // A new empty sub-directory does count.
  ASSERT_EQ(::mkdir(t.at("skills/empty").c_str(), 0755), 0);
  EXPECT_NE(svc->HotDirFingerprints().at("skills"), after.at("skills"));
  EXPECT_NE(v0, svc->Fingerprint());

  // The header lines hold absolute paths: the same tree elsewhere has another version.
  Tree other;
  std::filesystem::remove_all(other.root());
  std::filesystem::copy(
      t.root(), other.root(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  EXPECT_NE(other.service()->Fingerprint(), svc->Fingerprint());

  // Without a root there is no version.
  auto none = NewServiceAt("", "").value();
  EXPECT_EQ(none->Fingerprint(), "");
  EXPECT_TRUE(none->HotDirFingerprints().empty());
}

// A FIFO or a device is recorded by its type and never opened, so a reading never blocks.
TEST(Version, SpecialFilesAreRecordedByTheirTypeWithoutBeingRead) {
  Tree t;
  const std::string fifo = t.at("agents/pipe.md");
  (void)fs::make_dirs(t.at("agents"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/null", t.at("agents/null.md").c_str()), 0);
  auto svc = t.service();
  auto reading = std::async(std::launch::async, [&] { return svc->HotDirFingerprints(); });
  if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // A reader stuck opening the FIFO is let go, so the failure does not hang the test.
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "the reading blocked on the FIFO";
  }
  const std::string want = t.at("agents") + "\n" + line(t.at("agents/null.md"), "null.md", "char-device") +
                           line(fifo, "pipe.md", "fifo");
  EXPECT_EQ(reading.get().at("agents"), sha256_hex(want));
}

TEST(Version, LinksAndUnreadableEntries) {
  Tree t;
  t.put("outside/target.md", "linked");
  t.put("agents/real.md", "r");
  ASSERT_EQ(::symlink(t.at("outside/target.md").c_str(), t.at("agents/link.md").c_str()), 0);
  ASSERT_EQ(::symlink(t.at("outside").c_str(), t.at("agents/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(t.at("nowhere").c_str(), t.at("agents/gone.md").c_str()), 0);
  ASSERT_EQ(::symlink(t.at("outside").c_str(), t.at("tools").c_str()), 0);
  auto svc = t.service();
  const std::string agents = t.at("agents");
  // A link into a directory is not followed; one whose target cannot be read has an empty digest.
  const std::string want = agents + "\n" + line(agents + "/dirlink", "dirlink", "") +
                           line(agents + "/gone.md", "gone.md", "") +
                           line(agents + "/link.md", "link.md", sha256_hex("linked")) +
                           line(agents + "/real.md", "real.md", sha256_hex("r"));
  const Digests dirs = svc->HotDirFingerprints();
  EXPECT_EQ(dirs.at("agents"), sha256_hex(want));
  // A hot directory that is itself a link contributes its header line alone.
  EXPECT_EQ(dirs.at("tools"), sha256_hex(t.at("tools") + "\n"));
}

}  // namespace
}  // namespace tessarune::spec
