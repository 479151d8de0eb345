/*
 * Lets an agent hand work to another agent within a tool call. The tool matches subagent_type
 * against the agents it captured, wraps the description as one user message and passes both to
 * run_nested. That function decides from the call's context between a fresh run and a resume, then
 * turns the outcome into text, an error or a composite interrupt.
 */
#include "framework/task.h"

#include <set>

#include "base/text.h"
#include "framework/interrupt.h"
#include "framework/run_scope.h"
#include "framework/typed_tool.h"

namespace tessarune::framework {

namespace detail {

namespace {

// Scans from the end: [user, assistant A, tool, assistant B] gives B's content. Null entries are
// skipped, and a list without an assistant message gives an empty text, not an error.
std::string final_text(const std::vector<MessagePtr>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (*it && (*it)->role == kRoleAssistant) return (*it)->content;
  }
  return "";
}

}  // namespace

Result<std::string> run_nested(const Context& ctx, const Agent& agent, std::vector<MessagePtr> input) {
  const RunScope* caller = run_scope(ctx);
  // The caller's emitter is passed on only when its internal events are on; otherwise the nested
  // run gets a default-constructed one.
  const AgentEventEmitter events = caller && caller->internal_events ? caller->emitter : AgentEventEmitter();
  const bool streaming = caller ? caller->streaming : true;
  const CallResume* view = call_resume(ctx);
  RunResult result;
  // All three must hold: an interrupted call without a saved run starts afresh. On a resume input
  // is not used, since the saved run takes its place.
  if (view && view->was_interrupted && view->run) {
    ResumeInput in{.state = *view->run, .streaming = streaming};
    if (view->targets) in.targets = *view->targets;
    result = agent.resume(ctx, std::move(in), events);
  } else {
    result = agent.run(ctx, AgentInput{std::move(input), streaming}, events);
  }
  if (!result.error) return final_text(result.messages);
  // An interrupt arrives as an error, so it is tested before the plain failure below, which would
  // otherwise lose the wrapping for this call.
  if (is_interrupt(*result.error)) return fail(composite_interrupt(ctx, TypedValue(), {*result.error}));
  return fail(*result.error);
}

}  // namespace detail

namespace {

struct TaskArgs {
  std::string subagent_type;
  std::string description;
};

// at() throws on a missing key, so an omitted field never passes as an empty string.
void from_json(const nlohmann::json& j, TaskArgs& a) {
  j.at("subagent_type").get_to(a.subagent_type);
  j.at("description").get_to(a.description);
}

std::string names_of(const std::vector<std::shared_ptr<const Agent>>& agents) {
  std::vector<std::string> names;
  for (const auto& a : agents) names.push_back(a->name());
  return text::join(names, ", ");
}

}  // namespace

Result<std::shared_ptr<const Tool>> new_task_tool(std::vector<std::shared_ptr<const Agent>> sub_agents) {
  if (sub_agents.empty()) return failf("task: no sub-agents");
  std::set<std::string> names;
  std::string desc =
      "Hand a task to a sub-agent. It works on it alone, with its own tools, and answers with its result. "
      "It sees nothing of this conversation: describe the task completely, with what it needs to know "
      "and what it should answer.\n\nSub-agents (subagent_type: what it is for):";
  for (const auto& a : sub_agents) {
    if (!a) return failf("task: a sub-agent is missing");
    // The set also sorts: agents given as b, a appear as a, b in the enum, while the description
    // keeps the given order.
    if (!names.insert(a->name()).second)
      return failf("task: sub-agent {} is listed twice", text::quote(a->name()));
    desc += "\n- " + a->name() + ": " + a->description();
  }
  return make_typed_tool<TaskArgs>(
      "task", std::move(desc),
      {{.name = "subagent_type",
        .type = "string",
        .description = "the sub-agent to hand the task to",
        .required = true,
        .schema = {{"enum", std::vector<std::string>(names.begin(), names.end())}}},
       {.name = "description",
        .type = "string",
        .description = "the task, completely described",
        .required = true}},
      [sub_agents = std::move(sub_agents)](const Context& ctx, TaskArgs args) -> Result<std::string> {
        for (const auto& a : sub_agents) {
          if (a->name() != args.subagent_type) continue;
          std::vector<MessagePtr> input{std::make_shared<Message>(
              Message{.role = std::string(kRoleUser), .content = args.description})};
          return detail::run_nested(ctx, *a, std::move(input));
        }
        return failf("task: unknown sub-agent {} (available: {})", text::quote(args.subagent_type),
                     names_of(sub_agents));
      });
}

}  // namespace tessarune::framework
