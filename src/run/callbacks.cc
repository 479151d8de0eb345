// A turn's loop and the callbacks that plan its turn: the model input of a query, the resume data
// of a resume, and the agent.
#include <algorithm>

#include "base/ids.h"
#include "fsx/fsx.h"
#include "run/diagnostics.h"
#include "run/runtime.h"
#include "run/slot.h"

namespace tessarune::run {

namespace fw = framework;
using Loop = fw::TurnLoop<loopItem>;

namespace {

// The approvals of the items pushed for a resume, merged; a later item wins.
Result<Loop::GenResume> genResume(std::vector<loopItem> interrupted, std::vector<loopItem> unhandled,
                                  const std::vector<loopItem>& fresh) {
  fw::ResumeTargets targets;
  for (const loopItem& item : fresh) {
    for (const auto& [id, decision] : item.Approvals) {
      if (!id.empty()) targets.insert_or_assign(id, fw::TypedValue::of(decision));
    }
  }
  if (targets.empty()) return fail(ErrNoPendingInterrupt);
  return Loop::GenResume{
      .targets = std::move(targets), .consumed = std::move(interrupted), .remaining = std::move(unhandled)};
}

}  // namespace

std::shared_ptr<Loop> Runtime::newLoop(const std::shared_ptr<storage::Session>& s,
                                       const std::shared_ptr<Turn>& t) {
  // The loop sits in the runtime's slots: its callbacks hold the runtime only while they run.
  std::weak_ptr<Runtime> weak = weak_from_this();
  const auto gone = [] { return errorf("the run runtime is gone"); };
  Loop::Config cfg{.codec = loopItemCodec(), .log = log_};
  cfg.cb.gen_input = [weak, s, t, gone](const Context& ctx, Loop& loop,
                                        std::vector<loopItem> queued) -> Result<Loop::GenInput> {
    auto self = weak.lock();
    if (!self) return fail(gone());
    return self->genInput(ctx, loop, *s, *t, std::move(queued));
  };
  cfg.cb.prepare_agent = [weak, s, t, gone](
                             const Context& ctx, Loop&,
                             const std::vector<loopItem>&) -> Result<std::shared_ptr<const fw::Agent>> {
    auto self = weak.lock();
    if (!self) return fail(gone());
    return self->prepareAgent(ctx, *s, *t);
  };
  cfg.cb.on_agent_events = [weak, s, t, gone](const Context&, Loop::TurnContext&,
                                              fw::AgentEventIterator& events) -> Result<void> {
    auto self = weak.lock();
    if (!self) return fail(gone());
    return self->onAgentEvents(*s, t, events);
  };
  // Without a store there is nothing to resume from.
  if (std::shared_ptr<fw::CheckpointStore> store = s->GetCheckPointStore()) {
    cfg.store = std::move(store);
    cfg.checkpoint_id = s->ID();
    cfg.cb.gen_resume = [](const Context&, Loop&, std::vector<loopItem> interrupted,
                           std::vector<loopItem> unhandled, std::vector<loopItem> fresh) {
      return genResume(std::move(interrupted), std::move(unhandled), fresh);
    };
  }
  return Loop::make(std::move(cfg));
}

Result<Loop::GenInput> Runtime::genInput(const Context& ctx, Loop& loop, storage::Session& s, Turn& t,
                                         std::vector<loopItem> queued) {
  auto query = std::find_if(queued.begin(), queued.end(), [](const loopItem& item) {
    return !item.Query.empty() || !item.Attachments.empty();
  });
  if (query == queued.end()) {
    // A resume item reached a loop that found no checkpoint: the loop stops before any agent runs.
    t.fail(ErrNoCheckpoint);
    loop.stop("no query items");
    return Loop::GenInput{.messages = {message::NewUser("done")}, .remaining = std::move(queued)};
  }
  loopItem item = std::move(*query);
  queued.erase(query);

  fw::MessagePtr user = message::NewUser(item.Query);
  message::StampNow(user);
  message::StampMessageID(user, new_uuid());
  message::StampAttachments(user, item.Attachments);
  const std::vector<fw::MessagePtr> history = s.Messages(true);  // before the user message joins it
  AgentInput in = cfg_.Input.buildInput(ctx, user, history, s.Workspace(), fsx::ProjectRoot(ctx));
  if (auto r = s.Append(user); !r) {
    logf(log_, "session={} failed to persist user message: {}", s.ID(), r.error());
    return fail(failStorage(t, r.error()));  // no agent runs on a message that is not stored
  }

  std::vector<loopItem> consumed;
  consumed.push_back(std::move(item));
  return Loop::GenInput{.messages = std::move(in.Messages),
                        .streaming = in.EnableStreaming,
                        .consumed = std::move(consumed),
                        .remaining = std::move(queued)};
}

Result<std::shared_ptr<const fw::Agent>> Runtime::prepareAgent(const Context& ctx, storage::Session& s,
                                                               Turn& t) {
  if (!cfg_.AgentBuilder) {
    const Error missing("tessarunert: no AgentBuilder configured");
    t.fail(agentUnavailable(missing));
    return fail(missing);
  }
  // A resumed run is built as a query too; the pin brings back the tree it ran on.
  auto built = cfg_.AgentBuilder->Build(ctx, s.ID(), s.AgentID(), contract::TurnKind::query, t.pin_);
  if (!built) {
    t.fail(agentUnavailable(built.error()));
    return fail(built.error());
  }
  if (auto r = t.row().noteTree(built->TreeFingerprint); !r) return fail(failStorage(t, r.error()));
  return std::shared_ptr<const fw::Agent>(std::move(built->Agent));
}

}  // namespace tessarune::run
