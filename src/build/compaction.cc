/*
 * Connects the framework's summarisation middleware to an agent's model along two paths. The
 * automatic path derives a token threshold from the agent's spec and its model's window, and turns
 * a failure into a warning and no middleware, so building the agent can go on. The on-request path
 * looks the agent up in the current snapshot and hands each failure to its caller. Both use the
 * same finalize step, and Summarizer calls the middleware's summarize step directly and picks the
 * summary out of what it returns.
 */
#include "build/compaction.h"

#include "base/text.h"
#include "build/builder.h"
#include "build/contexts.h"

namespace tessarune::build {

Result<std::vector<framework::MessagePtr>> finalize(const Context& ctx,
                                                    std::span<const framework::MessagePtr> summarized,
                                                    framework::MessagePtr summary) {
  return framework::default_finalize(ctx, summarized, std::move(summary));
}

Result<framework::MessagePtr> Summarizer::Summarize(const Context& ctx,
                                                    std::vector<framework::MessagePtr> messages) {
  if (!mw_) return failf("no summarizer");
  const std::vector<framework::MessagePtr> out = TRY(mw_->summarize(ctx, std::move(messages)));
  // The search runs from the back, so an earlier message that the step kept is not mistaken for
  // the summary. Null entries are skipped before their role is read.
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    if (*it && (*it)->role != framework::kRoleSystem) return *it;
  }
  return failf("the summarizer produced no summary");
}

Result<std::shared_ptr<framework::Middleware>> Builder::summarizationMiddleware(
    const Context& /*ctx*/, const snapshot& snap, const decl::SubAgentSpec* spec,
    const std::shared_ptr<framework::ChatModel>& model) const {
  // Null is a successful result here and means that this node gets no compaction. The check must
  // stay ahead of the lines below, which dereference spec.
  if (spec == nullptr || !model) return nullptr;
  const int64_t window = modelContextOf(snap.cfg.get(), spec->ModelRef).Window;
  const int64_t threshold = spec::SummarizeAt(spec->SummarizeAt, window);
  // A threshold of zero or less switches compaction off for the agent without an error, so
  // compactionMiddleware logs no warning for it.
  if (threshold <= 0) return nullptr;
  auto mw = TRY(framework::new_summarization_middleware({.model = model,
                                                         .trigger_tokens = threshold,
                                                         .internal_events = true,
                                                         .finalize = finalize,
                                                         .window_tokens = window}));
  log().info("[agent] context compaction enabled", {{"agent", spec->ID}, {"summarizeAt", threshold}});
  return std::shared_ptr<framework::Middleware>(std::move(mw));
}

std::shared_ptr<framework::Middleware> Builder::compactionMiddleware(
    const Context& ctx, const snapshot& snap, const decl::SubAgentSpec* spec,
    const std::shared_ptr<framework::ChatModel>& model) const {
  auto mw = summarizationMiddleware(ctx, snap, spec, model);
  // The pointer inside a successful result may still be null, when compaction is off. Callers
  // therefore have to accept null both for that case and for a failed build.
  if (mw) return *mw;
  log().warn("[agent] context compaction disabled",
             {{"agent", spec != nullptr ? spec->ID : std::string()}, {"err", mw.error()}});
  return nullptr;
}

Result<std::shared_ptr<run::Summarizer>> Builder::SummarizerFor(const Context& ctx,
                                                                std::string_view agent_id) {
  // One snapshot serves the whole lookup, so the default agent, the declared agents and the model
  // all come from the same generation.
  const snapshotPtr snap = currentSnapshot();
  if (!snap) return failf("agent: no configuration is loaded");
  std::string id(text::trim_space(agent_id));
  // A blank id selects the default agent, which then goes through the same lookup and fails like
  // any other id if it is not declared.
  if (id.empty()) id = snap->agents.defaultAgent;
  const auto spec = snap->agents.agents.find(id);
  if (spec == snap->agents.agents.end()) return failf("agent {} is not declared", text::quote(id));
  auto model = TRY(resolveModel(ctx, *snap, spec->second));
  // Unlike the automatic path this ignores the agent's own threshold, so an agent whose compaction
  // is off can still be summarised on request.
  auto mw = TRY(framework::new_summarization_middleware(
      {.model = std::move(model), .trigger_tokens = 1, .internal_events = false, .finalize = finalize}));
  return std::shared_ptr<run::Summarizer>(std::make_shared<Summarizer>(std::move(mw)));
}

}  // namespace tessarune::build
