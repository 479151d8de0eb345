// Commands through /bin/sh: streamed output, exit codes, cancellation and time limits.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "fsx/fsx.h"
#include "helpers.h"
#include "support/temp_dir.h"

namespace tessarune::fsx {
namespace {

using namespace std::chrono_literals;
using framework::ExecOutput;
using test::make_local;
using test::NoDescriptors;
using testing::TempDir;

// Pairs what a stream delivered with how it ended. Both are kept because a failing command can
// still hand over lines first: "echo a; exit 3" leaves one item and an error.
struct Drained {
  std::vector<ExecOutput> items;
  std::optional<Error> error;
  // Joins without separators, since the items carry their own newlines. Pieces of an over-long
  // line therefore come back together as the original line.
  std::string text() const {
    std::string out;
    for (const auto& i : items) out += i.output;
    return out;
  }
};

// Reads until the stream ends, which happens in one of two ways: recv() returns an error, which is
// stored, or it returns a value holding an empty optional, which is the clean end and leaves error
// unset. It blocks for as long as the command keeps the stream open.
Drained drain(StreamReader<ExecOutput>& r) {
  Drained d;
  while (true) {
    auto item = r.recv();
    if (!item) {
      d.error = item.error();
      return d;
    }
    if (!*item) return d;
    d.items.push_back(std::move(**item));
  }
}

// For commands whose call is expected to succeed; errors of the call itself are tested with
// execute_streaming directly. EXPECT is used because gtest's ASSERT macros return void and cannot
// stand in a function with a result. On a failed call the test is already marked as failed, and
// the caller gets no items and no error.
Drained run(const Local& l, const std::string& command, const Context& ctx = Context()) {
  auto r = l.execute_streaming(ctx, {.command = command});
  EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error().message());
  if (!r) return {};
  return drain(*r);
}

// Keeps one string per item, so a comparison also checks where the output was cut into items,
// which text() would hide.
std::vector<std::string> outputs(const Drained& d) {
  std::vector<std::string> out;
  for (const auto& i : d.items) out.push_back(i.output);
  return out;
}

TEST(Execute, OutputExitCodesAndStandardError) {
  TempDir t;
  auto l = make_local(t.path());
  struct Case {
    std::string command;
    std::vector<std::string> items;
    std::string error;  // "" for a clean end
  };
  // The rows fix how output becomes items. A last line without a newline gains one, and "\r\n" is
  // reduced to "\n". A successful run with nothing on standard output gives one empty item, and
  // its standard error is not reported. A failing run gives no such item, and what it wrote to
  // standard error follows the exit code after ": ".
  const std::vector<Case> cases = {
      {"echo one; echo two; echo three", {"one\n", "two\n", "three\n"}, ""},
      {"printf 'no newline'", {"no newline\n"}, ""},
      {"printf 'dos\\r\\nline\\r\\n'", {"dos\n", "line\n"}, ""},
      {"true", {""}, ""},
      {"echo lost >&2", {""}, ""},
      {"echo a; echo b; echo oops >&2; exit 3",
       {"a\n", "b\n"},
       "command exited with non-zero code 3: oops\n"},
      {"echo a; exit 3", {"a\n"}, "command exited with non-zero code 3"},
      {"no-such-program-tessarune", {}, "command exited with non-zero code 127: "},
      {"pwd", {t.path() + "\n"}, ""},
  };
  for (const Case& c : cases) {
    const Drained d = run(*l, c.command);
    EXPECT_EQ(outputs(d), c.items) << c.command;
    if (c.error.empty()) {
      EXPECT_FALSE(d.error) << c.command << ": " << d.error->message();
    } else {
      // ASSERT, because the next line dereferences the error. The message is compared by prefix
      // since the shell words its own complaint after "127: ".
      ASSERT_TRUE(d.error) << c.command;
      EXPECT_TRUE(d.error->message().starts_with(c.error)) << c.command << ": " << d.error->message();
    }
  }
  // Only an empty successful run carries an exit code.
  const Drained empty = run(*l, "true");
  ASSERT_EQ(empty.items.size(), 1u);
  EXPECT_EQ(empty.items[0].exit_code, 0);
  // A run that printed something leaves exit_code unset, so a reader must take success from the
  // clean end of the stream and not from this field.
  EXPECT_EQ(run(*l, "echo x").items.at(0).exit_code, std::nullopt);
  const Drained missing = run(*l, "no-such-program-tessarune");
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(text::contains(missing.error->message(), "not found")) << missing.error->message();
}

TEST(Execute, RunsInTheRoundRootWithTheShellsPath) {
  TempDir t;
  ASSERT_TRUE(fs::make_dirs(t / "round"));
  ::chmod(t.write("tools/hello-tessarune", "#!/bin/sh\necho hello from tools\n").c_str(), 0755);
  // The backend's own root is the parent directory, and "round" comes in through the context. The
  // pwd line thus shows that the context's root wins over the configured one.
  auto l = make_local(t.path(), {.shell_path_dir = t / "tools"});
  const Drained d = run(*l, "pwd; hello-tessarune", WithProjectRoot(Context(), t / "round"));
  // The slash binds tighter than the plus, so the first item is the path of "round" followed by a
  // newline. The second item appears only if the bare program name was found through
  // shell_path_dir.
  EXPECT_EQ(outputs(d), (std::vector<std::string>{t / "round" + "\n", "hello from tools\n"}));
  EXPECT_FALSE(d.error);
}

TEST(Execute, CallErrors) {
  TempDir t;
  // Declared before the backend whose validator captures it by reference, so it outlives that
  // backend. The same object is compared with the returned error below.
  const Error refused("commands are switched off");
  auto l = make_local(t.path());
  auto empty = l->execute_streaming(Context(), {.command = ""});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "command is required");

  // The root is checked before anything is started, so the error comes from the call and there is
  // no stream to read.
  auto gone = l->execute_streaming(WithProjectRoot(Context(), t / "gone"), {.command = "true"});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "the directory this session works in does not exist: " + t / "gone");

  auto guarded = make_local(t.path(), {.validate = [&](std::string_view c) -> Result<void> {
                              if (c == "rm -rf /") return fail(refused);
                              return ok();
                            }});
  auto no = guarded->execute_streaming(Context(), {.command = "rm -rf /"});
  ASSERT_FALSE(no.has_value());
  EXPECT_TRUE(no.error().same(refused));
  EXPECT_EQ(run(*guarded, "echo fine").text(), "fine\n");

  // A shell that cannot be started is reported differently from the refusals above: the call
  // succeeds, and the stream ends with the error without delivering an item. That is why run() can
  // be used here.
  auto broken = make_local(t.path(), {.shell = {"/no/such/shell", "-c"}});
  const Drained d = run(*broken, "true");
  EXPECT_TRUE(d.items.empty());
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->message(),
            "failed to start command: exec: \"/no/such/shell\": no such file or directory");
}

// --- Processes in /proc --------------------------------------------------------------------------

struct Proc {
  pid_t pid;
  // The state letter from /proc. 'Z' is a process that has died but has not been reaped by its
  // parent, and 'X' is a dead one; the helpers below count neither as live.
  char state;
  pid_t pgrp;
};

// Takes a snapshot by reading the stat file of each numeric entry in /proc. Processes come and go
// during the walk, so the result is only good for polling. If /proc cannot be opened the list is
// empty.
std::vector<Proc> processes() {
  std::vector<Proc> out;
  DIR* d = ::opendir("/proc");
  while (struct dirent* e = d ? ::readdir(d) : nullptr) {
    // atoi gives 0 for names that are not numbers, such as "self" or "meminfo", and the next line
    // skips them.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process may exit between the directory entry and this read; it is then left out.
    if (!std::getline(f, line)) continue;
    // The program name stands in parentheses and may itself contain spaces or ')'. Searching for
    // the last ')' finds its true end, and close + 2 then steps over the parenthesis and the space
    // to the state letter.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    Proc p{pid, 0, 0};
    pid_t ppid = 0;
    // The parent's pid is read only to get past it to the process group.
    rest >> p.state >> ppid >> p.pgrp;
    out.push_back(p);
  }
  if (d) ::closedir(d);
  return out;
}

// Live (not yet dead) members of a process group.
std::vector<pid_t> live_members(pid_t pgrp) {
  std::vector<pid_t> out;
  for (const Proc& p : processes()) {
    if (p.pgrp == pgrp && p.state != 'Z' && p.state != 'X') out.push_back(p.pid);
  }
  return out;
}

// A pid that is no longer listed counts as dead, and so does a zombie: a killed child can stay in
// /proc until it is reaped.
bool alive(pid_t pid) {
  for (const Proc& p : processes()) {
    if (p.pid == pid) return p.state != 'Z' && p.state != 'X';
  }
  return false;
}

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once and is tried again after
  // each sleep. The limit is a ceiling and not a fixed wait: a condition that already holds
  // returns at once.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Commands below print the shell's pid first: it is also their process group.
pid_t read_group(StreamReader<ExecOutput>& r) {
  auto first = r.recv();
  // An error and an early end both give -1, which callers reject by asserting that the group is
  // above 0. For a line such as "4321\n", stoi stops at the newline and gives 4321.
  if (!first || !*first) return -1;
  return std::stoi((*first)->output);
}

// Cancelling a silent command kills the whole group: both sleeps are gone afterwards.
TEST(Execute, CancelKillsBothChildren) {
  TempDir t;
  auto l = make_local(t.path());
  auto [ctx, cancel] = with_cancel(Context());
  auto r = l->execute_streaming(ctx, {.command = "echo $$; sleep 100 & sleep 100"});
  ASSERT_TRUE(r.has_value());
  const pid_t group = read_group(*r);
  ASSERT_GT(group, 0);
  std::vector<pid_t> sleeps;
  ASSERT_TRUE(within(5s, [&] {
    // The last poll leaves its pids in the outer variable, so they can be checked one by one after
    // the cancel, apart from the group lookup.
    sleeps = live_members(group);
    return sleeps.size() >= 2;
  })) << "the two sleeps never started";

  cancel();
  const Drained d = drain(*r);
  ASSERT_TRUE(d.error);
  // Nothing was waiting to be read, so the stream ends with the command's own end. Code -1 stands
  // here for a shell that was killed and did not exit by itself. Compare the cancel during output
  // further down, which ends with ErrCanceled.
  EXPECT_EQ(d.error->message(), "command exited with non-zero code -1");
  EXPECT_TRUE(within(1s, [&] { return live_members(group).empty(); }));
  for (pid_t pid : sleeps) EXPECT_FALSE(alive(pid)) << pid;
}

// The shell dies with the server, not with the thread that asked for it: a request's thread that
// ends at once leaves its command running to its end. While it runs its group is on record.
TEST(Execute, ACommandOutlivesTheThreadThatStartedItAndIsRecordedWhileItRuns) {
  TempDir t;
  auto l = make_local(t.path(), {.tool_groups = t / "groups"});
  std::optional<StreamReader<ExecOutput>> r;
  // Joined at once, so the starting thread is gone before the first read. The reader is moved into
  // the outer optional because it has to outlive that thread.
  std::thread([&] {
    auto started = l->execute_streaming(Context(), {.command = "echo $$; sleep 0.5; echo done"});
    if (started) r = std::move(*started);
  }).join();
  ASSERT_TRUE(r.has_value());
  const pid_t group = read_group(*r);
  ASSERT_GT(group, 0);
  // A directory that cannot be listed counts as having no records, so the closing check also
  // passes if the directory itself is gone.
  const auto records = [&] { return fs::list_dir(t / "groups").value_or(std::vector<std::string>{}); };
  const std::vector<std::string> recorded = records();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0].starts_with(std::to_string(group) + "-")) << recorded[0];

  const Drained d = drain(*r);
  EXPECT_FALSE(d.error) << d.error->message();
  // The pid line was already taken by read_group, so only the last line is left.
  EXPECT_EQ(d.text(), "done\n");
  EXPECT_TRUE(within(5s, [&] { return records().empty(); })) << "the record outlived the command";
}

TEST(Execute, CancelWhileOutputArrivesKeepsTheLinesSoFar) {
  TempDir t;
  auto l = make_local(t.path());
  auto [ctx, cancel] = with_cancel(Context());
  auto r =
      l->execute_streaming(ctx, {.command = "echo $$; i=0; while true; do i=$((i+1)); echo line $i; done"});
  ASSERT_TRUE(r.has_value());
  const pid_t group = read_group(*r);
  ASSERT_GT(group, 0);
  for (int i = 1; i <= 5; ++i) {
    auto item = r->recv();
    ASSERT_TRUE(item.has_value() && item->has_value());
    EXPECT_EQ((*item)->output, fmt::format("line {}\n", i));
  }
  // Let the command fill the stream, so the cancel lands while its output is waiting to be read.
  std::this_thread::sleep_for(100ms);
  cancel();
  const Drained d = drain(*r);
  ASSERT_TRUE(d.error);
  EXPECT_TRUE(is(*d.error, ErrCanceled)) << d.error->message();
  for (size_t i = 0; i < d.items.size(); ++i) EXPECT_EQ(d.items[i].output, fmt::format("line {}\n", i + 6));
  EXPECT_TRUE(within(1s, [&] { return live_members(group).empty(); }));
}

TEST(Execute, ATimeLimitEndsTheCommand) {
  TempDir t;
  auto l = make_local(t.path());
  auto [ctx, cancel] = with_timeout(Context(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = l->execute_streaming(ctx, {.command = "echo $$; sleep 100 & sleep 100"});
  ASSERT_TRUE(r.has_value());
  const pid_t group = read_group(*r);
  ASSERT_GT(group, 0);
  const Drained d = drain(*r);
  // Far below the 100 seconds of the sleeps, so the command cannot have ended by itself, and
  // generous enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(d.items.empty());
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->message(), "command exited with non-zero code -1");
  EXPECT_TRUE(within(1s, [&] { return live_members(group).empty(); }));
}

// A reader that leaves early does not hold the command: the rest is dropped and it runs to its end.
TEST(Execute, AReaderThatLeavesDropsTheRest) {
  TempDir t;
  auto l = make_local(t.path());
  auto r = l->execute_streaming(Context(), {.command = "seq 1 1000; echo done > " + t / "marker"});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->recv().has_value());
  // One item has been received, so the command is running when the reader closes. The marker is
  // written only after seq has finished, so its appearance shows that the unread lines did not
  // block the shell.
  r->close();
  EXPECT_TRUE(within(5s, [&] { return fs::exists(t / "marker"); }));
}

// --- Long lines and long standard error ----------------------------------------------------------

TEST(Execute, AnOverLongLineIsSplitNotFatal) {
  TempDir t;
  std::string line;
  while (line.size() < 200 << 10) line += "ab\u00e9\u4e2d";  // cuts would land inside characters
  t.write("long.txt", line + "\nafter\n");
  auto l = make_local(t.path());
  const Drained d = run(*l, "cat long.txt");
  EXPECT_FALSE(d.error) << d.error->message();
  EXPECT_EQ(d.text(), line + "\nafter\n");
  // The unit is 7 bytes, so the line has 204806 bytes. At 65536 bytes a piece that takes at least
  // four pieces, and "after" follows as an item of its own.
  ASSERT_GE(d.items.size(), 4u);
  for (const auto& item : d.items) {
    // The extra byte is the newline that ends the last piece; the cap applies to the text before
    // it.
    EXPECT_LE(item.output.size(), (64u << 10) + 1);
    EXPECT_TRUE(text::valid_utf8(item.output));
  }
  EXPECT_EQ(d.items.back().output, "after\n");
}

TEST(Execute, StandardErrorKeepsItsLastPart) {
  TempDir t;
  std::string err = "FIRST";
  while (err.size() < 300 << 10) err += "\u4e2d\u6587";
  err += "LAST";
  t.write("err.txt", err);
  auto l = make_local(t.path());
  const Drained d = run(*l, "cat err.txt >&2; exit 4");
  ASSERT_TRUE(d.error);
  const std::string& msg = d.error->message();
  const std::string prefix = "command exited with non-zero code 4: \u2026 ";
  ASSERT_TRUE(msg.starts_with(prefix)) << msg.substr(0, 200);
  // The text written to standard error contains no newline, so the first one in the message ends
  // the notice and the kept tail starts right after it.
  const size_t nl = msg.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string tail = msg.substr(nl + 1);
  EXPECT_EQ(msg.substr(prefix.size(), nl - prefix.size()),
            fmt::format("{} earlier bytes of standard error were dropped", err.size() - tail.size()));
  EXPECT_LE(tail.size(), 64u << 10);
  // The tail may fall short of 64 KiB by up to 3 bytes, which leaves room for moving the cut to
  // the start of a character.
  EXPECT_GT(tail.size(), (64u << 10) - 4);
  EXPECT_TRUE(text::valid_utf8(tail));
  EXPECT_TRUE(err.ends_with(tail));
  EXPECT_TRUE(tail.ends_with("LAST"));
}

// --- Pipes that cannot be made -------------------------------------------------------------------

TEST(Execute, PipesThatCannotBeMade) {
  SKIP_WITHOUT_SPARE_DESCRIPTORS();
  TempDir t;
  auto l = make_local(t.path());
  // A pipe takes two descriptors. With none to spare the first pipe fails; with two, standard
  // output gets its pipe and standard error fails.
  for (const auto& [spare, want] : std::vector<std::pair<int, std::string>>{
           {0, "failed to create stdout pipe: pipe: too many open files"},
           {2, "failed to create stderr pipe: pipe: too many open files"}}) {
    Result<StreamReader<ExecOutput>> r = fail(Error("not run"));
    {
      // Lives only for the one call, so the checks and their messages run after it has been
      // destroyed. The result is declared outside the block for the same reason.
      NoDescriptors none(spare);
      r = l->execute_streaming(Context(), {.command = "true"});
    }
    ASSERT_FALSE(r.has_value()) << spare;
    EXPECT_EQ(r.error().message(), want);
  }
}

}  // namespace
}  // namespace tessarune::fsx
