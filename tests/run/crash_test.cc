// Crash safety: a child process runs the runtime over a session folder and is killed with SIGKILL
// while an answer streams, while an approval waits, while a resumed turn streams, and at every
// store write of a turn ending in an approval. A fresh file manager with its census, and a fresh
// runtime over the same folder, must then find every row closed, the earlier turns' messages, no
// message twice, and a session that either resumes its stored approval to completion (each tool
// run once) or takes a new message at once. Killed at every file-system step of creating or
// deleting a session, the census must leave every folder a listed session that opens, or gone.
#include <signal.h>

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process/process.h"
#include "run/runtime_fixture.h"

namespace tessarune::run {
namespace {

using ::testing::ElementsAre;
using namespace testing;
using namespace std::chrono_literals;

const std::string kChild = TESSARUNE_BINARY_DIR "/tests/run/crash_child/run_crash_child";

struct ChildEnd {
  std::string out;
  process::ExitStatus status;
};

// Runs the child; once it printed a line, kills it when asked to.
ChildEnd runChild(const std::string& dir, const std::string& id, std::vector<std::string> mode, bool kill) {
  std::vector<std::string> argv{kChild, dir, id};
  argv.insert(argv.end(), mode.begin(), mode.end());
  auto child =
      process::Child::start({.argv = argv, .in = process::Stdio::null, .err = process::Stdio::inherit});
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  const Context limit = with_timeout(Context(), 120s).first;
  ChildEnd end;
  while (end.out.find('\n') == std::string::npos) {
    auto got = (*child)->read(process::Child::Pipe::out, limit);
    if (!got || got->empty()) break;
    end.out += *got;
  }
  if (kill) (*child)->kill_group();
  auto status = (*child)->wait(limit);
  EXPECT_TRUE(status) << status.error().message();
  if (status) end.status = *status;
  return end;
}

void killedAfterReady(const std::string& dir, const std::string& id, const std::string& mode) {
  const ChildEnd end = runChild(dir, id, {mode}, true);
  EXPECT_EQ(end.out, "ready\n") << mode;
  EXPECT_EQ(end.status.signal, SIGKILL) << mode << ": " << end.status.text();
}

std::string newSession(const std::string& dir) {
  auto files = filestore::NewFileManager(path::join(dir, "sessions")).value();
  return files->Create(Context(), "main").value()->ID();
}

// What the next start finds: the census of a fresh file manager, then a fresh runtime over the
// folder, whose model answers with script.
struct Restart {
  Restart(const std::string& dir, std::vector<FakeTurn> script)
      : census(filestore::NewFileManager(path::join(dir, "sessions")).value()->Inspect(Context()).value()),
        fx({.script = std::move(script), .root = dir}) {}

  storage::Report census;
  RuntimeFixture fx;

  // No message is stored twice: each message id once, each call answered at most once.
  void expectNoDuplicate(const std::string& id) {
    std::set<std::string> ids, answered;
    for (const auto& m : fx.session(id)->Messages(false)) {
      EXPECT_TRUE(ids.insert(message::MessageID(m)).second) << "stored twice: " << message::MessageID(m);
      if (m->role == "tool") {
        EXPECT_TRUE(answered.insert(m->tool_call_id).second) << "answered twice: " << m->tool_call_id;
      }
    }
  }
  void expectEveryRowClosed(const std::string& id) {
    for (const storage::Run& run : fx.runs(id)) {
      EXPECT_TRUE(storage::IsTerminal(run.State)) << run.RunID << " is " << storage::String(run.State);
    }
  }
  // A new message is taken at once and completes.
  void expectSubmitWorks(const std::string& id) {
    expectCompletes(id, fx.rt->Submit(Context(), id, "", "again", {}));
  }
  // The stored approval resumes to completion.
  void expectResumeCompletes(const std::string& id) {
    auto pending = fx.session(id)->PendingApproval().value();
    ASSERT_TRUE(pending);
    std::vector<ApprovalDecision> yes;
    for (const auto& p : pending->Interrupts) yes.push_back({p.InterruptID, true, ""});
    expectCompletes(id, fx.rt->Resume(Context(), id, "", std::move(yes)));
    EXPECT_FALSE(fx.session(id)->HasCheckpoint(Context()).value());
  }
  void expectCompletes(const std::string& id, const Result<std::shared_ptr<Turn>>& t) {
    ASSERT_TRUE(t) << t.error().message();
    fx.finish(*t);
    EXPECT_EQ(fx.runs(id).back().State, storage::RunState::completed) << fx.runs(id).back().ErrorMessage;
  }
};

TEST(Crash, KilledWhileAnAnswerStreams) {
  TempDir dir;
  const std::string id = newSession(dir.path());
  killedAfterReady(dir.path(), id, "stream");

  Restart next(dir.path(), {FakeTurn::text("back")});
  EXPECT_EQ(next.census.InterruptedRuns, 1);
  const storage::Run killed = next.fx.runs(id).at(0);
  EXPECT_EQ(killed.State, storage::RunState::interrupted);
  EXPECT_EQ(killed.ErrorCode, "interrupted");
  EXPECT_EQ(killed.ErrorMessage, "the process stopped while this run was open");
  EXPECT_THAT(next.fx.transcript(id), ElementsAre("user: tell me"));
  next.expectSubmitWorks(id);
  EXPECT_THAT(next.fx.transcript(id), ElementsAre("user: tell me", "user: again", "assistant: back"));
}

TEST(Crash, KilledWhileAnApprovalWaits) {
  TempDir dir;
  const std::string id = newSession(dir.path());
  killedAfterReady(dir.path(), id, "approval");

  Restart next(dir.path(), {FakeTurn::text("deployed both")});
  EXPECT_EQ(next.census.PendingOK, 1);
  EXPECT_EQ(next.census.InterruptedRuns, 0);
  next.expectEveryRowClosed(id);
  next.expectResumeCompletes(id);
  EXPECT_THAT(next.fx.agents->deploys(),
              ::testing::UnorderedElementsAre(R"(deploy {"target":"a"})", R"(deploy {"target":"b"})"));
}

TEST(Crash, KilledWhileAResumedTurnStreams) {
  TempDir dir;
  const std::string id = newSession(dir.path());
  killedAfterReady(dir.path(), id, "approval");
  killedAfterReady(dir.path(), id, "resume");

  Restart next(dir.path(), {FakeTurn::text("fresh start")});
  EXPECT_EQ(next.census.InterruptedRuns, 1);
  next.expectEveryRowClosed(id);
  EXPECT_EQ(next.fx.runs(id).back().State, storage::RunState::interrupted);
  EXPECT_FALSE(next.fx.session(id)->PendingApproval().value()) << "the resume took it";
  next.expectSubmitWorks(id);
  // The tools ran in the killed resume and never again; their results were stored as they came.
  EXPECT_EQ(next.fx.agents->deploys().size(), 2u);
  EXPECT_THAT(next.fx.transcript(id),
              ElementsAre("user: tell me", "assistant: ->deploy->grep->deploy", "tool: found",
                          "tool: deployed", "tool: deployed", "user: again", "assistant: fresh start"));
  next.expectNoDuplicate(id);
}

TEST(Crash, KilledAtEveryWriteOfATurnEndingInAnApproval) {
  std::string counted;
  {
    TempDir dir;
    counted = runChild(dir.path(), newSession(dir.path()), {"point", "0"}, false).out;
  }
  ASSERT_THAT(counted, ::testing::StartsWith("ticks "));
  const long points = std::stol(counted.substr(6));
  ASSERT_GE(points, 30) << "the turn makes fewer writes than the test means to cut";

  for (long k = 1; k <= points; ++k) {
    SCOPED_TRACE("killed at point " + std::to_string(k));
    TempDir dir;
    const std::string id = newSession(dir.path());
    const ChildEnd end = runChild(dir.path(), id, {"point", std::to_string(k)}, false);
    ASSERT_EQ(end.status.signal, SIGKILL) << end.status.text() << " " << end.out;

    const bool waiting = [&] {
      auto files = filestore::NewFileManager(path::join(dir.path(), "sessions")).value();
      auto pending = files->Get(Context(), id).value()->PendingApproval().value();
      return pending.has_value();
    }();
    Restart next(dir.path(), {FakeTurn::text(waiting ? "resumed" : "fresh")});
    next.expectEveryRowClosed(id);
    const auto transcript = next.fx.transcript(id);
    if (!transcript.empty()) {
      EXPECT_EQ(transcript.front(), "user: tell me");
    }
    EXPECT_TRUE(next.fx.agents->deploys().empty()) << "a tool ran before its approval";
    if (waiting) {
      next.expectResumeCompletes(id);
      EXPECT_EQ(next.fx.agents->deploys().size(), 2u) << "each approved tool runs once";
    } else {
      next.expectSubmitWorks(id);
    }
    next.expectNoDuplicate(id);
  }
}

// After the start-up census every entry of the sessions root is a session that is listed and opens
// with its transcript; returns their ids.
std::vector<std::string> listedOrGone(const std::string& dir) {
  const std::string root = path::join(dir, "sessions");
  auto files = filestore::NewFileManager(root).value();
  EXPECT_TRUE(files->Inspect(Context()));
  std::vector<std::string> listed;
  const std::vector<storage::Meta> metas = files->List(Context()).value();
  for (const storage::Meta& m : metas) listed.push_back(m.ID);
  const std::vector<std::string> names = fs::list_dir(root).value();
  for (const std::string& name : names) {
    EXPECT_THAT(listed, ::testing::Contains(name)) << name << " is in the root but not listed";
    auto s = files->Get(Context(), name);
    EXPECT_TRUE(s) << name << ": " << s.error().message();
    if (s) {
      EXPECT_EQ(static_cast<size_t>((*s)->Len()), (*s)->Messages(false).size());
    }
  }
  return listed;
}

TEST(Crash, KilledAtEveryStepOfACreateOrADelete) {
  for (const std::string mode : {"create", "delete"}) {
    SCOPED_TRACE(mode);
    // A session with a message, to delete, or to stand beside the one created.
    const auto seeded = [](const std::string& dir) {
      auto files = filestore::NewFileManager(path::join(dir, "sessions")).value();
      auto s = files->Create(Context(), "main").value();
      EXPECT_TRUE(s->Append(message::NewUser("keep me")));
      return s->ID();
    };
    std::string counted;
    {
      TempDir dir;
      counted = runChild(dir.path(), seeded(dir.path()), {mode, "0"}, false).out;
    }
    ASSERT_THAT(counted, ::testing::StartsWith("steps "));
    const long steps = std::stol(counted.substr(6));
    ASSERT_GE(steps, 3);

    for (long k = 1; k <= steps; ++k) {
      SCOPED_TRACE("killed before step " + std::to_string(k));
      TempDir dir;
      const std::string id = seeded(dir.path());
      const ChildEnd end = runChild(dir.path(), id, {mode, std::to_string(k)}, false);
      ASSERT_EQ(end.status.signal, SIGKILL) << end.status.text() << " " << end.out;
      const std::vector<std::string> listed = listedOrGone(dir.path());
      if (mode == "create") {
        EXPECT_THAT(listed, ::testing::Contains(id));
        EXPECT_LE(listed.size(), 2u);
      } else {
        EXPECT_LE(listed.size(), 1u);
      }
    }
  }
}

}  // namespace
}  // namespace tessarune::run
