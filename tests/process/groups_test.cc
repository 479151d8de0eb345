// The record of process groups: what a later start ends, and what it leaves alone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "process/process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tessarune::process {
namespace {

using namespace std::chrono_literals;
using tessarune::testing::eventually;

bool alive(pid_t pid) {
  const auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  return stat && stat->find(") Z") == std::string::npos;
}

std::vector<std::string> records(const std::string& dir) {
  return fs::list_dir(dir).value_or(std::vector<std::string>{});
}

// A `sleep 1000` whose group a program that has ended recorded under dir; its pid.
pid_t leftBehind(const std::string& dir) {
  auto out = run(Context(), Spec{.argv = {KEEP_HELPER, "record", dir}});
  EXPECT_TRUE(out && out->status.code == 0) << (out ? out->err : out.error().message());
  return out ? static_cast<pid_t>(std::stol(out->out)) : 0;
}

// Rewrites one field of the only record under dir.
void tamper(const std::string& dir, const std::string& key, const json::Json& value) {
  const std::vector<std::string> names = records(dir);
  ASSERT_EQ(names.size(), 1u);
  const std::string file = path::join(dir, names[0]);
  json::Json r = json::parse(fs::read_file(file).value()).value();
  r[key] = value;
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(fs::write_all(fd, json::encode(r)));
  ::close(fd);
}

TEST(Groups, ALeftBehindGroupIsKilledAndItsRecordDropped) {
  testing::TempDir dir;
  const pid_t pid = leftBehind(dir.path());
  ASSERT_TRUE(alive(pid));
  const std::vector<RecordedGroup> killed = kill_recorded_groups(dir.path());
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0].pgid, pid);
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_TRUE(records(dir.path()).empty());
  EXPECT_TRUE(kill_recorded_groups(dir.path()).empty()) << "killed once";
}

// Records that do not prove the group is the one recorded: left running, and dropped.
TEST(Groups, ARecordThatNamesSomethingElseIsDroppedWithoutAKill) {
  struct Case {
    const char* name;
    const char* key;
    json::Json value;
  };
  const Case cases[] = {
      {"a leader started at another time (its id handed out again)", "start", 1},
      {"another boot", "boot", "00000000-0000-0000-0000-000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const pid_t pid = leftBehind(dir.path());
    tamper(dir.path(), c.key, c.value);
    EXPECT_TRUE(kill_recorded_groups(dir.path()).empty());
    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(records(dir.path()).empty());
    ::kill(pid, SIGKILL);
  }
}

// The groups of a program that still runs are its own business.
TEST(Groups, AGroupOfARunningProgramIsLeftWithItsRecord) {
  testing::TempDir dir;
  Spec s{.argv = {"/bin/sleep", "1000"}, .in = Stdio::null, .out = Stdio::null, .err = Stdio::null};
  s.group_record = dir.path();
  auto child = Child::start(s).value();
  ASSERT_EQ(records(dir.path()).size(), 1u);
  EXPECT_TRUE(kill_recorded_groups(dir.path()).empty());
  EXPECT_TRUE(alive(child->pid()));
  EXPECT_EQ(records(dir.path()).size(), 1u);
}

// A record lives as long as a process of its group runs: past the leader while a member runs on.
TEST(Groups, ARecordOutlivesTheLeaderWhileAMemberRuns) {
  testing::TempDir dir;
  Spec s{.argv = {"/bin/sh", "-c", "sleep 1000 >/dev/null 2>&1 & echo $!"}, .in = Stdio::null};
  s.group_record = dir.path();
  auto child = Child::start(s).value();
  const pid_t member = static_cast<pid_t>(std::stol(child->read(Child::Pipe::out, Context()).value()));
  ASSERT_TRUE(child->wait(Context()).has_value());
  child.reset();  // the shell ended by itself; its group goes on
  EXPECT_EQ(records(dir.path()).size(), 1u);
  ::kill(member, SIGKILL);
}

TEST(Groups, ARecordGoesWithItsGroup) {
  testing::TempDir dir;
  Spec s{.argv = {"/bin/sh", "-c", "sleep 0.1 & wait"}, .in = Stdio::null};
  s.group_record = dir.path();
  auto ran = run(Context(), s);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_TRUE(records(dir.path()).empty());
}

// Where a group ended without its record going (its program was killed), the next record drops it;
// a group of zombies alone has ended too.
TEST(Groups, TheNextRecordDropsTheRecordsOfEndedGroups) {
  testing::TempDir dir;
  const pid_t pid = leftBehind(dir.path());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !alive(pid); }));
  Spec running{.argv = {"/bin/sleep", "1000"}, .in = Stdio::null, .out = Stdio::null, .err = Stdio::null};
  running.group_record = dir.path();
  auto child = Child::start(running).value();
  const std::vector<std::string> left = records(dir.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(std::to_string(child->pid()) + "-")) << left[0];
}

TEST(Groups, StartTimeOfThisProcessAndOfNone) {
  const std::optional<uint64_t> mine = start_time(::getpid());
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(start_time(::getpid()), mine) << "a process's start time does not change";
  EXPECT_FALSE(start_time(0x7ffffff0).has_value());
}

}  // namespace
}  // namespace tessarune::process
