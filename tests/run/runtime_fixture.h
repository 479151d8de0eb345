// A runtime over real session folders, the real lease table and the test agents, with readers of
// what a turn leaves behind: events, run rows, operations, transcript lines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "approval/approval.h"
#include "base/path.h"
#include "run/helpers.h"
#include "run/hooked_store.h"
#include "run/runtime.h"
#include "run/test_agents.h"
#include "storage/memarbit/memarbit.h"
#include "support/eventually.h"

namespace tessarune::run::testing {

using namespace std::chrono_literals;

using tessarune::testing::eventually;

// Every event of a subscription until its queue closes.
inline std::vector<contract::RunEvent> drain(const std::shared_ptr<subscription>& sub) {
  std::vector<contract::RunEvent> out;
  Channel<contract::RunEvent> ch = sub->Events();
  while (auto ev = ch.recv()) out.push_back(std::move(*ev));
  return out;
}

inline std::vector<int> kinds(const std::vector<contract::RunEvent>& events) {
  std::vector<int> out;
  for (const auto& ev : events) out.push_back(static_cast<int>(ev.Kind));
  return out;
}

struct FixtureOptions {
  Duration leaseTTL{};
  Duration idleLoopTTL{};
  StoreHook hook;  // set: the runtime sees the sessions through it
  std::vector<FakeTurn> script;
  std::string root;  // set: the sessions and the deploy log live there, not in a directory of its own
};

struct RuntimeFixture {
  explicit RuntimeFixture(FixtureOptions o = {}) : base(o.root.empty() ? dir.path() : o.root) {
    EXPECT_TRUE(approval::RegisterTypedValues());
    auto m = filestore::NewFileManager(path::join(base, "sessions"));
    EXPECT_TRUE(m) << m.error().message();
    files = *m;
    manager = o.hook
                  ? std::shared_ptr<storage::SessionManager>(std::make_shared<HookedManager>(files, o.hook))
                  : std::shared_ptr<storage::SessionManager>(files);
    agents = std::make_shared<TestAgents>(std::move(o.script), path::join(base, "deploys.log"));
    rt = New(Config{.AgentBuilder = agents,
                    .SessionManager = manager,
                    .InstanceID = "host:1",
                    .LeaseArbiter = arbiter,
                    .LeaseTTL = o.leaseTTL,
                    .IdleLoopTTL = o.idleLoopTTL,
                    .Logger = log.logger});
  }
  ~RuntimeFixture() {
    agents->grep_gate.open();
    rt->Shutdown(Context());
  }

  std::string newSession(std::string_view agent = "main") {
    auto s = files->Create(Context(), agent);
    EXPECT_TRUE(s) << s.error().message();
    return s ? (*s)->ID() : "";
  }
  std::shared_ptr<storage::Session> session(const std::string& id) {
    return files->Get(Context(), id).value();
  }

  // A submitted turn, or the test fails.
  std::shared_ptr<Turn> submit(const std::string& id, std::string text = "hello") {
    auto t = rt->Submit(Context(), id, "", std::move(text), {});
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : nullptr;
  }
  // The turn's events to the end of its publisher, once it released its slot.
  std::vector<contract::RunEvent> finish(const std::shared_ptr<Turn>& t) {
    auto events = drain(t->Subscribe());
    t->WaitArchived();
    t->WaitReleased();
    return events;
  }
  std::vector<contract::RunEvent> run(const std::string& id, std::string text = "hello") {
    return finish(submit(id, std::move(text)));
  }
  std::shared_ptr<Turn> approve(const std::string& id, const std::string& interrupt, bool yes = true,
                                std::string reason = "") {
    auto t = rt->Resume(Context(), id, "", {ApprovalDecision{interrupt, yes, std::move(reason)}});
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : nullptr;
  }
  // The one pending interrupt the session stores.
  std::string pendingID(const std::string& id) {
    auto p = session(id)->PendingApproval();
    if (!p || !*p || (*p)->Interrupts.empty()) return "";
    return (*p)->Interrupts.front().InterruptID;
  }

  std::vector<json::Ordered> lines(const std::string& id, std::string_view name) const {
    std::vector<json::Ordered> out;
    auto text = fs::read_file(path::join(base, "sessions", id, name));
    if (!text) return out;
    for (const std::string& line : text::split(*text, "\n")) {
      if (auto v = json::parse_ordered(line); v && !line.empty()) out.push_back(std::move(*v));
    }
    return out;
  }
  // The run rows as written, "state" or "state code: message" once closed with a code.
  std::vector<std::string> rows(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& r : lines(id, "runs.jsonl")) {
      std::string line = r["state"];
      if (!r.value("error_code", std::string()).empty()) {
        line += " " + r["error_code"].get<std::string>() + ": " + r.value("error_message", std::string());
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  // The last row of each run, in order of first appearance.
  std::vector<storage::Run> runs(const std::string& id) {
    return session(id)->RunLedger()->List(Context()).value();
  }
  std::vector<std::string> operations(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& op : lines(id, "operations.jsonl")) {
      std::string line = op["kind"];
      if (op.contains("state")) line += " " + op["state"].get<std::string>();
      out.push_back(std::move(line));
    }
    return out;
  }
  // The transcript as "role: content", tool calls as "role: ->name".
  std::vector<std::string> transcript(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& m : session(id)->Messages(false)) {
      std::string line = m->role + ": " + m->content;
      for (const auto& c : m->tool_calls) line += "->" + c.function.name;
      out.push_back(std::move(line));
    }
    return out;
  }

  TempDir dir;
  const std::string base;
  std::shared_ptr<filestore::FileManager> files;
  std::shared_ptr<storage::SessionManager> manager;
  std::shared_ptr<memarbit::Arbiter> arbiter = memarbit::New();
  Log log;
  std::shared_ptr<TestAgents> agents;
  std::shared_ptr<Runtime> rt;
};

}  // namespace tessarune::run::testing
