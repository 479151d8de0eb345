// The real file store with a hook around every write a turn makes: before and after each transcript
// append, pending-approval change, decision record, ledger row, operation row and checkpoint write.
// A hook can fail a write (an error returned before it), pause it, or end the process at it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/checkpoint.h"
#include "storage/storage.h"

namespace tessarune::run::testing {

// op names the write ("append:<role>", "pending.set", "pending.take", "pending.clear", "decisions",
// "ledger.append", "ops.append", "checkpoint.set", "checkpoint.del", "authorization.mode"); after is
// false before it. An
// error returned before the write fails it with that error.
using StoreHook = std::function<Result<void>(std::string_view op, bool after)>;

// Runs f between the two calls of the hook.
template <class F>
auto hooked(const StoreHook& hook, std::string_view op, F&& f) -> decltype(f()) {
  // An empty hook is allowed: the write then runs as if unwrapped. No lock is taken here, so
  // writes made on different threads can be inside the hook at the same time.
  if (hook) {
    // A refusal returns before f runs, so the real store is untouched and the hook gets no second
    // call for this write. The error converts to f's own return type, which is why f has to return
    // a Result.
    if (auto refused = hook(op, false); !refused) return fail(refused.error());
  }
  // The result is kept until the hook has been called again, so a pause there holds back the
  // caller although the write has already run.
  auto result = f();
  // This call comes after a failed write too, and the hook is not told which it was. Its answer is
  // dropped because the write can no longer be refused. With writes made one after another and
  // none refused, calls 1 and 2 surround the first write and call 3 comes before the second.
  if (hook) (void)hook(op, true);
  return result;
}

// Only Append passes through the hook. List, NextEpoch and Reconcile go straight to the real
// ledger, so a hook that counts its calls does not see them.
class HookedLedger final : public storage::RunLedger {
 public:
  HookedLedger(std::shared_ptr<storage::RunLedger> real, StoreHook hook)
      : real_(std::move(real)), hook_(std::move(hook)) {}
  Result<void> Append(const Context& ctx, const storage::Run& run) override {
    return hooked(hook_, "ledger.append", [&] { return real_->Append(ctx, run); });
  }
  Result<std::vector<storage::Run>> List(const Context& ctx) override { return real_->List(ctx); }
  Result<uint64_t> NextEpoch(const Context& ctx) override { return real_->NextEpoch(ctx); }
  Result<int> Reconcile(const Context& ctx) override { return real_->Reconcile(ctx); }

 private:
  std::shared_ptr<storage::RunLedger> real_;
  StoreHook hook_;
};

class HookedOperations final : public storage::OperationLog {
 public:
  HookedOperations(std::shared_ptr<storage::OperationLog> real, StoreHook hook)
      : real_(std::move(real)), hook_(std::move(hook)) {}
  // The operation is moved inside the lambda, so it is given up only once the hook has let the
  // write through. hooked runs the lambda at most once, which keeps the move sound.
  Result<void> Append(const Context& ctx, storage::Operation op) override {
    return hooked(hook_, "ops.append", [&] { return real_->Append(ctx, std::move(op)); });
  }
  Result<std::vector<storage::Operation>> List(const Context& ctx) override { return real_->List(ctx); }

 private:
  std::shared_ptr<storage::OperationLog> real_;
  StoreHook hook_;
};

// Reading a checkpoint does not reach the hook; setting and deleting one do, each under its own
// name.
class HookedCheckpoints final : public framework::CheckpointStore {
 public:
  HookedCheckpoints(std::shared_ptr<framework::CheckpointStore> real, StoreHook hook)
      : real_(std::move(real)), hook_(std::move(hook)) {}
  Result<std::optional<std::vector<std::byte>>> get(const Context& ctx, const std::string& key) override {
    return real_->get(ctx, key);
  }
  Result<void> set(const Context& ctx, const std::string& key, std::span<const std::byte> payload) override {
    return hooked(hook_, "checkpoint.set", [&] { return real_->set(ctx, key, payload); });
  }
  Result<void> del(const Context& ctx, const std::string& key) override {
    return hooked(hook_, "checkpoint.del", [&] { return real_->del(ctx, key); });
  }

 private:
  std::shared_ptr<framework::CheckpointStore> real_;
  StoreHook hook_;
};

// Wraps a session together with the ledger, operation log and checkpoint store it hands out, so
// writes made through those objects reach the same hook as writes made on the session itself.
class HookedSession final : public storage::Session {
 public:
  // The hook is copied, not moved, because the later initialisers still need it. Each wrapper thus
  // holds its own copy of the function: a counter shared by all of them must be captured by
  // reference or pointer, not by value. A part the real session lacks stays null, so callers see
  // its absence unchanged.
  HookedSession(std::shared_ptr<storage::Session> real, StoreHook hook)
      : real_(std::move(real)),
        hook_(hook),
        ledger_(real_->RunLedger() ? std::make_shared<HookedLedger>(real_->RunLedger(), hook) : nullptr),
        ops_(real_->Operations() ? std::make_shared<HookedOperations>(real_->Operations(), hook) : nullptr),
        ckpt_(real_->GetCheckPointStore()
                  ? std::make_shared<HookedCheckpoints>(real_->GetCheckPointStore(), hook)
                  : nullptr) {}

  // The name is built before the message is moved away, and the local string outlives the view
  // passed to the hook. A message with role "tool" gives "append:tool"; a null one gives
  // "append:".
  Result<void> Append(framework::MessagePtr m) override {
    const std::string op = "append:" + (m ? m->role : std::string());
    return hooked(hook_, op, [&] { return real_->Append(std::move(m)); });
  }
  Result<void> SetPendingApproval(storage::PendingApproval p) override {
    return hooked(hook_, "pending.set", [&] { return real_->SetPendingApproval(std::move(p)); });
  }
  // A refusal leaves the approval in the real session. At the call after the write, the take has
  // already run but its result has not yet reached the caller.
  Result<std::optional<storage::PendingApproval>> TakePendingApproval() override {
    return hooked(hook_, "pending.take", [&] { return real_->TakePendingApproval(); });
  }
  Result<void> ClearPendingApproval() override {
    return hooked(hook_, "pending.clear", [&] { return real_->ClearPendingApproval(); });
  }
  Result<void> RecordDecision(std::vector<storage::ApprovalRecord> records) override {
    return hooked(hook_, "decisions", [&] { return real_->RecordDecision(std::move(records)); });
  }
  // These three return the wrappers built in the constructor, so repeated calls give the same
  // object.
  std::shared_ptr<framework::CheckpointStore> GetCheckPointStore() override { return ckpt_; }
  std::shared_ptr<storage::RunLedger> RunLedger() override { return ledger_; }
  std::shared_ptr<storage::OperationLog> Operations() override { return ops_; }

  // Everything else reaches the real session unchanged.
  std::string AgentID() override { return real_->AgentID(); }
  bool AuthorizationConfirmed() override { return real_->AuthorizationConfirmed(); }
  contract::AuthorizationMode AuthorizationMode() override { return real_->AuthorizationMode(); }
  Time CreatedAt() override { return real_->CreatedAt(); }
  std::vector<storage::ApprovalRecord> Decisions() override { return real_->Decisions(); }
  Result<void> Delete() override { return real_->Delete(); }
  Result<void> DeleteWorkspaceFile(std::string_view name) override {
    return real_->DeleteWorkspaceFile(name);
  }
  Result<bool> HasCheckpoint(const Context& ctx) override { return real_->HasCheckpoint(ctx); }
  bool HasPending() override { return real_->HasPending(); }
  std::string ID() override { return real_->ID(); }
  Result<void> Init(std::string_view agent_id) override { return real_->Init(agent_id); }
  int64_t Len() override { return real_->Len(); }
  std::vector<framework::MessagePtr> Messages(bool effective) override { return real_->Messages(effective); }
  storage::Meta Meta() override { return real_->Meta(); }
  std::map<std::string, std::string> OriginalNames() override { return real_->OriginalNames(); }
  Result<std::optional<storage::PendingApproval>> PendingApproval() override {
    return real_->PendingApproval();
  }
  Result<std::string> PutFile(std::string_view name, std::istream& data) override {
    return real_->PutFile(name, data);
  }
  Result<void> RecordUpload(std::string_view stored, std::string_view uploaded) override {
    return real_->RecordUpload(stored, uploaded);
  }
  Result<void> record_uploads(const std::map<std::string, std::string>& names) override {
    return real_->record_uploads(names);
  }
  Result<std::string> ResolveWorkspaceFile(std::string_view name) override {
    return real_->ResolveWorkspaceFile(name);
  }
  Result<void> SetAgentID(std::string_view id) override { return real_->SetAgentID(id); }
  // Not hooked, unlike the authorization mode below.
  Result<void> SetAuthorizationConfirmed(bool confirmed) override {
    return real_->SetAuthorizationConfirmed(confirmed);
  }
  Result<void> SetAuthorizationMode(contract::AuthorizationMode mode) override {
    return hooked(hook_, "authorization.mode", [&] { return real_->SetAuthorizationMode(std::move(mode)); });
  }
  Result<void> SetTitle(std::string_view title) override { return real_->SetTitle(title); }
  std::string Title() override { return real_->Title(); }
  std::string Workspace() override { return real_->Workspace(); }

 private:
  // Members are initialised in the order declared here, and the three wrappers are built from
  // real_, so it must stay ahead of them.
  std::shared_ptr<storage::Session> real_;
  StoreHook hook_;
  std::shared_ptr<storage::RunLedger> ledger_;
  std::shared_ptr<storage::OperationLog> ops_;
  std::shared_ptr<framework::CheckpointStore> ckpt_;
};

// A session manager that hands out hooked sessions of the real one, the same object per id.
class HookedManager final : public storage::SessionManager {
 public:
  HookedManager(std::shared_ptr<storage::SessionManager> real, StoreHook hook)
      : real_(std::move(real)), hook_(std::move(hook)) {}

  // TRY returns a failure of the real manager at once, so wrap only receives a session that was
  // created or found.
  Result<std::shared_ptr<storage::Session>> Create(const Context& ctx, std::string_view agent_id) override {
    return wrap(TRY(real_->Create(ctx, agent_id)));
  }
  Result<std::shared_ptr<storage::Session>> Get(const Context& ctx, std::string_view id) override {
    return wrap(TRY(real_->Get(ctx, id)));
  }
  Result<void> Delete(const Context& ctx, std::string_view id) override { return real_->Delete(ctx, id); }
  Result<storage::Report> Inspect(const Context& ctx) override { return real_->Inspect(ctx); }
  Result<storage::Report> Census(const Context& ctx) override { return real_->Census(ctx); }
  Result<std::vector<storage::Meta>> List(const Context& ctx) override { return real_->List(ctx); }

 private:
  // Needs a non-null session, since its ID is the key.
  std::shared_ptr<storage::Session> wrap(const std::shared_ptr<storage::Session>& s) {
    // Held across lookup and creation, so two threads asking for one id cannot each build a
    // wrapper.
    std::lock_guard lock(mu_);
    // A new id inserts a null entry, which the next line fills. For a known id the stored wrapper
    // is returned and the session passed in is not used.
    auto& hooked = sessions_[s->ID()];
    if (!hooked) hooked = std::make_shared<HookedSession>(s, hook_);
    return hooked;
  }

  std::shared_ptr<storage::SessionManager> real_;
  StoreHook hook_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<storage::Session>> sessions_;
};

}  // namespace tessarune::run::testing
