/*
 * Holds failures by ToolID under a mutex and carries the shared store in a Context. A failure is
 * handed out once, because Take removes the entry it returns.
 */
#include "helpers/helpers.h"

namespace tessarune::helpers {

namespace {
const ContextKey<std::shared_ptr<ToolFailures>> kToolFailuresKey{"helpers.tool_failures"};
}

void ToolFailures::Record(ToolFailure failure) {
  if (failure.ToolID.empty()) return;
  std::lock_guard lock(mu_);
  // A second failure with the same ToolID replaces one not yet taken.
  by_call_.insert_or_assign(failure.ToolID, std::move(failure));
}

std::pair<ToolFailure, bool> ToolFailures::Take(const std::string& tool_id) {
  if (tool_id.empty()) return {ToolFailure{}, false};
  std::lock_guard lock(mu_);
  auto node = by_call_.extract(tool_id);
  if (node.empty()) return {ToolFailure{}, false};
  return {std::move(node.mapped()), true};
}

std::shared_ptr<ToolFailures> NewToolFailures() {
  return std::make_shared<ToolFailures>();
}

Context WithToolFailures(const Context& ctx, std::shared_ptr<ToolFailures> failures) {
  return ctx.with_value(kToolFailuresKey, std::move(failures));
}

std::shared_ptr<ToolFailures> ToolFailuresFrom(const Context& ctx) {
  // Null is a normal answer here, for a context that carries no store.
  const auto* failures = ctx.value(kToolFailuresKey);
  return failures ? *failures : nullptr;
}

}  // namespace tessarune::helpers
