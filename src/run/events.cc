// The event callback of a turn: its agent's events become run events on the turn's publisher and
// each message goes to the transcript as it completes; then the turn's row is closed, its events
// end, its lease and slot are given back.
#include <set>

#include "base/ids.h"
#include "emit/emit.h"
#include "run/diagnostics.h"
#include "run/runtime.h"
#include "run/slot.h"

namespace tessarune::run {

namespace fw = framework;

namespace {

// How long a turn waits for its agent's stream to report its end once the round ended.
constexpr Duration kSettleWait = std::chrono::seconds(1);

// The MCP servers the messages called: tools named "mcp__<server>__<tool>" with a non-empty server.
std::vector<std::string> mcpServersOf(std::span<const fw::MessagePtr> messages) {
  constexpr std::string_view prefix = "mcp__";
  std::set<std::string> servers;
  for (const fw::MessagePtr& m : messages) {
    if (!m) continue;
    for (const fw::ToolCall& call : m->tool_calls) {
      std::string_view name = call.function.name;
      if (!name.starts_with(prefix)) continue;
      name.remove_prefix(prefix.size());
      const size_t end = name.find("__");
      if (end != std::string_view::npos && end > 0) servers.emplace(name.substr(0, end));
    }
  }
  return {servers.begin(), servers.end()};
}

}  // namespace

Result<void> Runtime::onAgentEvents(storage::Session& s, const std::shared_ptr<Turn>& t,
                                    fw::AgentEventIterator& events) {
  // The turn's publisher, and the lost lease acted on once the publisher's lock is released.
  class turnSink final : public emit::Sink {
   public:
    turnSink(Turn& t, const logging::Logger& log) : t_(t), log_(log) {}
    void Publish(contract::RunEvent event) override {
      t_.publisher_->Publish(std::move(event));
      if (t_.leaseLost_.exchange(false)) {
        logf(log_, "session={} the run lost its lease", t_.SessionID());
        t_.cancelContext();
      }
    }

   private:
    Turn& t_;
    const logging::Logger& log_;
  };

  runRow row = t->row();
  // A write that fails ends the run: its events end with the failure, never as if it succeeded.
  std::optional<Error> failed;
  if (auto r = row.set(storage::RunState::running); !r) failed = failStorage(*t, r.error());
  t->signalReady();
  // Each message goes to the transcript as it completes; none after one that could not be stored.
  const auto store = [&](Result<void> stored) {
    if (!stored) failed = failStorage(*t, stored.error());
  };

  turnSink sink(*t, log_);
  Signal drained;
  emit::Derived d = emit::Derive(
      events, &sink, t->abort_,
      emit::Options{.RunID = t->RunID,
                    .RootAgent = s.AgentID(),
                    .Contexts = cfg_.AgentBuilder ? cfg_.AgentBuilder->Contexts()
                                                  : std::map<std::string, contract::AgentContext>{},
                    .ToolFailures = t->toolFailures_,
                    .Logger = log_,
                    .Drained = drained,
                    .OnMessage =
                        [&](const fw::MessagePtr& m) {
                          if (!failed) store(archive(s, m));
                        },
                    .OnCompaction =
                        [&](const fw::MessagePtr& m) {
                          if (!failed) store(archiveSummary(s, m));
                        }});
  if (!d.error && !drained.wait_for(kSettleWait)) {
    logf(log_, "session={} the agent's stream did not close after the round ended", s.ID());
  }
  // Nothing reads the events once this returns: the loop hands them back.
  d.pump.Close();
  d.pump.Join();

  if (!failed) store(row.noteMCPServers(mcpServersOf(d.result.Messages)));
  // A failed run asks for no approval.
  t->holdPending(failed ? std::vector<contract::PendingInterrupt>{} : d.result.Pending);
  t->markArchived();

  std::optional<Error> err = failed ? failed : d.error;
  const bool awaiting = !err && !d.result.Pending.empty();
  if (err) {
    if (auto r = row.finishWithError(*err); !r) err = failStorage(*t, r.error());
  } else if (awaiting) {
    t->setAwaitingApproval();  // the row stays open until the loop has ended
  } else if (auto r = row.finish(storage::RunState::completed, "", ""); !r) {
    err = failStorage(*t, r.error());
  }
  keepUnwritten(*t);  // before the events end: a status read then finds the run closed
  if (!awaiting) t->closeEvents(err);
  return finalize(t, err, awaiting);
}

Result<void> Runtime::archive(storage::Session& s, const fw::MessagePtr& m) {
  message::StampMessageID(m, new_uuid());  // only when the stream gave it none
  auto r = s.Append(m);
  if (!r) logf(log_, "session={} failed to archive intermediate message: {}", s.ID(), r.error());
  return r;
}

Result<void> Runtime::archiveSummary(storage::Session& s, const fw::MessagePtr& summary) {
  markSummary(s, summary, Time::now().utc());
  auto r = s.Append(summary);
  if (!r) logf(log_, "session={} failed to persist the compacted message: {}", s.ID(), r.error());
  return r;
}

Result<void> Runtime::finalize(const std::shared_ptr<Turn>& t, const std::optional<Error>& err,
                               bool awaiting) {
  t->lease_.release();
  std::shared_ptr<sessionState> slot = lookup(t->SessionID());
  if (slot && err && !is(*err, ErrCanceled)) slot->markError(*err);
  if (!awaiting) {
    if (slot) {
      slot->markTurnDone(t);
    } else {
      t->markReleased();
    }
  }
  if (err) return fail(*err);
  if (awaiting) {
    if (slot) slot->markError(ErrInterrupted);
    return fail(ErrInterrupted);  // the loop ends; the framework has stored the checkpoint
  }
  t->park();  // the loop goes idle: its bridge may leave
  letGoWhenIdle(t);
  return ok();
}

}  // namespace tessarune::run
