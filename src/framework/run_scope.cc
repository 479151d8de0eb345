/*
 * Carries an agent run's values down through the context, under typed keys private to these
 * functions: a setter returns a derived context, and the matching reader gives null, or false for
 * the flag, where no value was set.
 */
#include "framework/run_scope.h"

namespace tessarune::framework::detail {

namespace {
const ContextKey<std::shared_ptr<const RunScope>> kScopeKey{"framework.run_scope"};
const ContextKey<std::vector<MessagePtr>> kMessagesKey{"framework.run_messages"};
const ContextKey<PreemptFlag> kPreemptKey{"framework.preempt"};
}  // namespace

Context with_run_scope(const Context& ctx, std::shared_ptr<const RunScope> scope) {
  return ctx.with_value(kScopeKey, std::move(scope));
}

const RunScope* run_scope(const Context& ctx) {
  const auto* s = ctx.value(kScopeKey);
  return s ? s->get() : nullptr;
}

Context with_run_messages(const Context& ctx, std::vector<MessagePtr> messages) {
  return ctx.with_value(kMessagesKey, std::move(messages));
}

const std::vector<MessagePtr>* run_messages(const Context& ctx) {
  return ctx.value(kMessagesKey);
}

Context with_preemption(const Context& ctx, PreemptFlag flag) {
  return ctx.with_value(kPreemptKey, std::move(flag));
}

bool preempted(const Context& ctx) {
  const PreemptFlag* f = ctx.value(kPreemptKey);
  // The flag is shared, so a raise made after the context was derived is seen here.
  return f && *f && (*f)->load();
}

}  // namespace tessarune::framework::detail
