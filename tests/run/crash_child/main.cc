// Runs one turn of the runtime over a session folder, to be killed by the crash tests.
//
//   run_crash_child <dir> <session id> stream     an answer streams and hangs; "ready" once text came
//   run_crash_child <dir> <session id> approval   a turn ends waiting for approval; "ready" after it
//   run_crash_child <dir> <session id> resume     the stored approval is approved, the tool runs, the
//                                                 answer streams and hangs; "ready" once text came
//   run_crash_child <dir> <session id> point <k>  a turn ending in approval; the process kills itself
//                                                 at the k-th hook of a store write (before and after
//                                                 each); "ticks <n>" when it got through all n
//   run_crash_child <dir> - create <k>            a new session; the process kills itself before the
//                                                 k-th file-system step; "steps <n>" when it got
//                                                 through all n
//   run_crash_child <dir> <session id> delete <k> the same for deleting the session
//
// <dir> holds "sessions" and the deploy tool's log. After "ready" the process waits to be killed.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>

#include "approval/approval.h"
#include "base/path.h"
#include "run/hooked_store.h"
#include "run/runtime.h"
#include "run/test_agents.h"
#include "storage/filestore/files.h"
#include "storage/memarbit/memarbit.h"

namespace tessarune::run::testing {
namespace {

int fatal(const std::string& what) {
  std::cerr << "run_crash_child: " << what << std::endl;
  return 2;
}

// Until the turn's first text reaches a subscriber.
void awaitText(const std::shared_ptr<Turn>& t) {
  Channel<contract::RunEvent> events = t->Subscribe()->Events();
  while (auto ev = events.recv()) {
    if (ev->Kind == contract::RunEventKind::text_delta) return;
  }
}

// Two deploys that ask and a grep that runs: every kind of write a turn ending in approval makes.
FakeTurn approvalReply() {
  return FakeTurn::calls({fake_call("call_a", "deploy", R"({"target":"a"})"),
                          fake_call("call_g", "grep", "{}"),
                          fake_call("call_b", "deploy", R"({"target":"b"})")});
}

// Creates or deletes a session, killing the process before the k-th file-system step of it.
int createOrDelete(const std::string& dir, const std::string& id, const std::string& mode, long kill_at) {
  auto files = filestore::NewFileManager(path::join(dir, "sessions"));
  if (!files) return fatal(files.error().message());
  std::atomic<long> steps{0};
  filestore::set_fault_hook([&](filestore::Step, const std::string&, size_t) {
    if (++steps == kill_at) ::kill(::getpid(), SIGKILL);
    return filestore::Fault{};
  });
  Result<void> done = ok();
  if (mode == "delete") {
    done = (*files)->Delete(Context(), id);
  } else if (auto made = (*files)->Create(Context(), "main"); !made) {
    done = fail(made.error());
  }
  filestore::set_fault_hook(nullptr);
  if (!done) return fatal(done.error().message());
  std::cout << "steps " << steps.load() << std::endl;
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 4) return fatal("usage: <dir> <session id> stream|approval|resume|point|create|delete [<k>]");
  const std::string dir = argv[1], id = argv[2], mode = argv[3];
  const long kill_at = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 0;
  if (mode == "create" || mode == "delete") return createOrDelete(dir, id, mode, kill_at);
  if (!approval::RegisterTypedValues()) return fatal("register the approval types");

  std::atomic<long> ticks{0};
  StoreHook hook = [&](std::string_view, bool) -> Result<void> {
    if (++ticks == kill_at) ::kill(::getpid(), SIGKILL);
    return ok();
  };
  auto files = filestore::NewFileManager(path::join(dir, "sessions"));
  if (!files) return fatal(files.error().message());
  std::vector<FakeTurn> script;
  if (mode == "stream" || mode == "resume") {
    script.push_back(FakeTurn{.chunks = FakeTurn::text("partial ").chunks, .hang = true});
  } else {
    script.push_back(approvalReply());
  }
  auto agents = std::make_shared<TestAgents>(std::move(script), path::join(dir, "deploys.log"));
  auto rt = New(Config{.AgentBuilder = agents,
                       .SessionManager = std::make_shared<HookedManager>(*files, hook),
                       .LeaseArbiter = memarbit::New()});

  Result<std::shared_ptr<Turn>> turn = fail(Error("no turn"));
  if (mode == "resume") {
    auto s = (*files)->Get(Context(), id);
    if (!s) return fatal(s.error().message());
    auto pending = (*s)->PendingApproval();
    if (!pending || !*pending) return fatal("no pending approval to resume");
    std::vector<ApprovalDecision> yes;
    for (const auto& p : (*pending)->Interrupts) yes.push_back({p.InterruptID, true, ""});
    turn = rt->Resume(Context(), id, "", std::move(yes));
  } else {
    turn = rt->Submit(Context(), id, "", "tell me", {});
  }
  if (!turn) return fatal(turn.error().message());
  if (auto started = (*turn)->Wait(std::chrono::seconds(60)); !started)
    return fatal(started.error().message());

  if (mode == "stream" || mode == "resume") {
    awaitText(*turn);
  } else {
    Channel<contract::RunEvent> events = (*turn)->Subscribe()->Events();
    while (events.recv()) {
    }
    (*turn)->WaitReleased();
  }
  if (mode == "point") {
    std::cout << "ticks " << ticks.load() << std::endl;
    rt->Shutdown(Context());
    return 0;
  }
  std::cout << "ready" << std::endl;
  while (true) ::pause();
}

}  // namespace
}  // namespace tessarune::run::testing

int main(int argc, char** argv) {
  return tessarune::run::testing::run(argc, argv);
}
