// A turn on a full disk, with a real small filesystem as the data folder: a 2 MiB tmpfs mounted in a
// mount namespace of its own, which a child process holds and the test reaches through that
// process's root. The stream ends with "storage_failed", the row is failed, the transcript holds no
// part of the answer; once there is room the next turn succeeds and every line of the transcript
// parses.
#include <sys/statvfs.h>

#include <fstream>

#include <gmock/gmock.h>

#include "base/fs.h"
#include "process/process.h"
#include "run_server.h"
#include "support/temp_dir.h"

namespace tessarune::api {
namespace {

using namespace testing;

class SmallDisk {
 public:
  SmallDisk() {
    auto child = process::Child::start(
        {.argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                  R"(mount -t tmpfs -o size=2m tmpfs "$0" && echo ready && exec sleep 3600)",
                  mountpoint_.path()},
         .in = process::Stdio::null,
         .err = process::Stdio::null});
    if (!child) {
      why_ = child.error().message();
      return;
    }
    child_ = std::move(*child);
    const Context limit = with_timeout(Context(), std::chrono::seconds(30)).first;
    std::string out;
    while (out.find('\n') == std::string::npos) {
      auto got = child_->read(process::Child::Pipe::out, limit);
      if (!got || got->empty()) break;
      out += *got;
    }
    if (out != "ready\n") {
      why_ = "unshare and mount gave no private tmpfs (root and a mount namespace are needed)";
      return;
    }
    root_ = "/proc/" + std::to_string(child_->pid()) + "/root" + mountpoint_.path();
  }
  ~SmallDisk() {
    if (!child_) return;
    child_->kill_group();
    (void)child_->wait(Context());
  }

  bool ready() const { return !root_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& root() const { return root_; }

  // Fills the disk until about `left` bytes are free.
  void fill(size_t left) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(root_.c_str(), &st), 0);
    const size_t free = st.f_bavail * st.f_frsize;
    ASSERT_GT(free, left);
    std::ofstream(filler(), std::ios::binary) << std::string(free - left, 'f');
    ASSERT_TRUE(fs::exists(filler()));
  }
  void unfill() { ASSERT_TRUE(fs::remove(filler())); }

 private:
  std::string filler() const { return root_ + "/filler"; }

  tessarune::testing::TempDir mountpoint_;
  std::unique_ptr<process::Child> child_;
  std::string root_;
  std::string why_;
};

// Every line of the file, each one JSON; false at the first that is not.
bool everyLineParses(const std::string& file) {
  const std::string text = fs::read_file(file).value();
  if (!text.ends_with('\n')) return false;
  for (const std::string& line : text::split(text.substr(0, text.size() - 1), "\n")) {
    if (!json::parse(line)) return false;
  }
  return true;
}

TEST(FullDisk, TheTurnFailsWithStorageFailedAndTheNextOneIsStoredWhole) {
  SmallDisk disk;
  if (!disk.ready()) GTEST_SKIP() << "no small private filesystem: " << disk.why();
  RunServer s("model: acme/chat", {}, false, "", disk.root() + "/sessions");
  const std::string id = s.newSession();
  const std::string transcript = disk.root() + "/sessions/" + id + "/session.jsonl";

  // Room for the question and the run's rows, none for the answer.
  disk.fill(24 * 1024);
  s.answer(std::string(256 * 1024, 'a'));
  auto c = s.runToEnd({{"threadId", id}, {"query", "hello"}});
  ASSERT_EQ(c->status(), 200);
  const auto events = c->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("type", ""), "RUN_ERROR");
  EXPECT_EQ(events.back().value("code", ""), "storage_failed");
  EXPECT_THAT(events.back().value("message", ""),
              ::testing::HasSubstr("session.jsonl: no space left on device"));
  EXPECT_THAT(c->types(), ::testing::Not(::testing::Contains("RUN_FINISHED")));
  EXPECT_EQ(s.runs(id).back().State, storage::RunState::failed);
  EXPECT_EQ(s.runs(id).back().ErrorCode, "storage_failed");
  EXPECT_TRUE(everyLineParses(transcript)) << "no part of the answer stays";

  disk.unfill();
  s.answer("back");
  auto next = s.runToEnd({{"threadId", id}, {"query", "again"}});
  EXPECT_EQ(next->types().back(), "RUN_FINISHED");
  EXPECT_EQ(s.runs(id).back().State, storage::RunState::completed);
  EXPECT_TRUE(everyLineParses(transcript));
  std::vector<std::string> stored;
  for (const auto& m : s.session(id)->Messages(false)) stored.push_back(m->role + ": " + m->content);
  EXPECT_THAT(stored, ::testing::ElementsAre("user: hello", "user: again", "assistant: back"));
}

}  // namespace
}  // namespace tessarune::api
