// The skill middleware and its tool.
#include "framework/skill.h"
#include "base/text.h"
#include "framework/run_scope.h"
#include "framework/task.h"
#include "framework/typed_tool.h"

namespace tessarune::framework {

namespace {

struct SkillArgs {
  std::string skill;
};

// nlohmann::json finds this by argument-dependent lookup. It throws when "skill" is missing or is
// not a string.
void from_json(const nlohmann::json& j, SkillArgs& a) {
  j.at("skill").get_to(a.skill);
}

std::string description_of(const std::vector<SkillFrontMatter>& skills) {
  std::string desc =
      "Load a skill: instructions for a kind of task, written for you. When a task matches a skill's "
      "description, call this tool with the skill's name first and follow what it answers.";
  // Tells the model outright that there is nothing to load, instead of ending on a heading with no
  // list under it.
  if (skills.empty()) return desc + "\n\nNo skills are available.";
  desc += "\n\nAvailable skills (name: when to use it):";
  for (const auto& s : skills) desc += "\n- " + s.name + ": " + s.description;
  return desc;
}

// Lists the skills afresh for each run's tool description, while a call fetches its skill by name
// at that moment. A skill edited during a run therefore answers with its new text under the old
// description.
class SkillMiddleware final : public Middleware {
 public:
  explicit SkillMiddleware(SkillConfig cfg) : cfg_(std::move(cfg)) {}

  Result<Context> before_agent(const Context& ctx, AgentRunContext* rc) override {
    if (rc == nullptr) return ctx;
    auto skills = cfg_.backend->list(ctx);
    if (!skills) return fail(wrap("skill", skills.error()));
    rc->tools.push_back(make_typed_tool<SkillArgs>(
        cfg_.tool_name, description_of(*skills),
        {{.name = "skill", .type = "string", .description = "the skill's name", .required = true}},
        [cfg = cfg_](const Context& c, SkillArgs a) { return call(cfg, c, a.skill); }));
    return ctx;
  }

 private:
  // Inline skills return before any hub is looked at, so they work with neither configured. For a
  // fork the model is resolved first, because the agent hub takes it as an argument.
  static Result<std::string> call(const SkillConfig& cfg, const Context& ctx, const std::string& name) {
    Skill skill = TRY(cfg.backend->get(ctx, name));
    const std::string& context = skill.front.context;
    if (context != "fork" && context != "fork_with_context") {
      return fmt::format("Skill folder: {}\n\n{}", skill.folder, skill.text);
    }
    // Stays null when the skill names no model, and the agent hub is then called with null.
    std::shared_ptr<ChatModel> model;
    if (!skill.front.model.empty()) {
      if (!cfg.models)
        return failf("skill {}: no model hub to resolve {}", text::quote(name),
                     text::quote(skill.front.model));
      model = TRY(cfg.models->get(ctx, skill.front.model));
    }
    if (!cfg.agents) return failf("skill {}: no agent hub to fork on", text::quote(name));
    std::shared_ptr<const Agent> agent = TRY(cfg.agents->get(ctx, skill.front.agent, std::move(model)));
    if (!agent) return failf("skill {}: the agent hub gave no agent", text::quote(name));
    std::vector<MessagePtr> input;
    if (context == "fork_with_context") {
      // Copies the list of pointers, so the push_back below leaves the run's own list alone while
      // the messages themselves are shared. Without recorded messages the fork starts from the
      // skill's text only.
      if (const std::vector<MessagePtr>* so_far = detail::run_messages(ctx)) input = *so_far;
    }
    input.push_back(
        std::make_shared<Message>(Message{.role = std::string(kRoleUser), .content = skill.text}));
    return detail::run_nested(ctx, *agent, std::move(input));
  }

  SkillConfig cfg_;
};

}  // namespace

Result<std::shared_ptr<Middleware>> new_skill_middleware(SkillConfig cfg) {
  if (!cfg.backend) return failf("skill middleware: no skill backend");
  if (cfg.tool_name.empty()) return failf("skill middleware: no tool name");
  return std::shared_ptr<Middleware>(std::make_shared<SkillMiddleware>(std::move(cfg)));
}

}  // namespace tessarune::framework
