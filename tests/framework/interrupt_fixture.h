// Shared pieces of the interrupt, runner and turn-loop tests: an approval-style gate, a checkpoint
// store in memory, and helpers to read an interrupted run.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "approval/approval.h"
#include "base/text.h"
#include "framework/checkpoint.h"
#include "framework/interrupt.h"
#include "framework/runner.h"

namespace tessarune::framework {

using approval::ApprovalInfo;
using approval::Decision;

inline void register_approval_types() {
  auto done = approval::RegisterTypedValues();
  ASSERT_TRUE(done) << done.error().message();
}

// Asks before every call of the tools it names: the first call interrupts with the arguments as
// state, a resumed call runs with the stored arguments when approved and answers a refusal when
// rejected; a resumed call the resume does not name interrupts again.
class ApprovalGate : public Middleware {
 public:
  explicit ApprovalGate(std::set<std::string> gated) : gated_(std::move(gated)) {}

  Result<InvokableEndpoint> wrap_invokable_tool_call(const Context&, InvokableEndpoint next,
                                                     const ToolCallContext* call) override {
    if (!call || !gated_.contains(call->name)) return next;
    return [next, name = call->name](const Context& ctx, std::string args,
                                     const ToolOptions& opts) -> Result<std::string> {
      InterruptState st = get_interrupt_state(ctx);
      if (!st.was_interrupted) {
        return fail(stateful_interrupt(ctx, TypedValue::of(ApprovalInfo{name, args}), TypedValue::of(args)));
      }
      const std::string stored = st.state.get<std::string>() ? *st.state.get<std::string>() : "";
      ResumeContext<Decision> rc = get_resume_context<Decision>(ctx);
      if (!rc.is_target) {
        return fail(
            stateful_interrupt(ctx, TypedValue::of(ApprovalInfo{name, stored}), TypedValue::of(stored)));
      }
      if (!rc.has_data)
        return failf("tool {}: approval decision is missing, refusing to run", text::quote(name));
      if (!rc.data.Approved) {
        if (rc.data.Reason.empty()) return fmt::format("tool {} was rejected", text::quote(name));
        return fmt::format("tool {} was rejected: {}", text::quote(name), rc.data.Reason);
      }
      return next(ctx, stored, opts);
    };
  }

 private:
  std::set<std::string> gated_;
};

// Checkpoints in memory; set can be made to fail.
class MemoryCheckpointStore : public CheckpointStore {
 public:
  Result<std::optional<std::vector<std::byte>>> get(const Context&, const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::optional<std::vector<std::byte>>();
    return std::optional<std::vector<std::byte>>(it->second);
  }
  Result<void> set(const Context&, const std::string& key, std::span<const std::byte> payload) override {
    std::lock_guard lock(mu_);
    ++sets_;
    if (fail_set_) return fail(*fail_set_);
    items_[key].assign(payload.begin(), payload.end());
    return ok();
  }
  Result<void> del(const Context&, const std::string& key) override {
    std::lock_guard lock(mu_);
    ++dels_;
    items_.erase(key);
    return ok();
  }

  bool has(const std::string& key) {
    std::lock_guard lock(mu_);
    return items_.contains(key);
  }
  void put_text(const std::string& key, std::string_view text) {
    std::lock_guard lock(mu_);
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    items_[key].assign(p, p + text.size());
  }
  void fail_sets(Error err) {
    std::lock_guard lock(mu_);
    fail_set_ = std::move(err);
  }
  int sets() {
    std::lock_guard lock(mu_);
    return sets_;
  }
  int dels() {
    std::lock_guard lock(mu_);
    return dels_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::byte>> items_;
  std::optional<Error> fail_set_;
  int sets_ = 0, dels_ = 0;
};

// The tool messages a model call was given, as "name=content".
inline std::vector<std::string> tool_results_in(const FakeChatModel::Call& call) {
  std::vector<std::string> out;
  for (const auto& m : call.input) {
    if (m->role == kRoleTool) out.push_back(m->tool_name + "=" + m->content);
  }
  return out;
}

inline ResumeTargets approve(const std::string& id, bool yes = true, std::string reason = "") {
  return {{id, TypedValue::of(Decision{yes, std::move(reason)})}};
}

// The interrupts of the run's action event; fails the test when there is none.
inline std::vector<InterruptContext> interrupts_of(const std::vector<AgentEvent>& events) {
  for (const auto& e : events) {
    if (e.action && !e.action->interrupts.empty()) return e.action->interrupts;
  }
  ADD_FAILURE() << "no interrupt event";
  return {};
}

inline void drain_stream(StreamReader<MessagePtr>& s) {
  while (true) {
    auto item = s.recv();
    if (!item || !*item) return;
  }
}

// Reads every event, streams to their end, keeping the raw events.
inline std::vector<AgentEvent> drain(AgentEventIterator& it) {
  std::vector<AgentEvent> out;
  while (auto ev = it.next()) {
    if (ev->output && ev->output->stream) drain_stream(*ev->output->stream);
    out.push_back(std::move(*ev));
  }
  return out;
}

}  // namespace tessarune::framework
