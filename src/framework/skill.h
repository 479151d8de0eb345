// Skills: folders of Markdown instructions (<base>/<folder>/SKILL.md, YAML front matter between the
// leading "---" lines, the body its text), offered to the model through one tool.
//
// The skill middleware adds the `skill` tool at the start of every run, its description listing
// "name: description" of the skills the backend lists then. A call names a skill: an inline skill
// (context "" or "inline", or any other word) answers its text, headed by its folder; a skill whose
// context is "fork" or "fork_with_context" runs as a nested run (task.h) of the agent the agent hub
// gives for its `agent`, driven by the model the model hub gives for its `model` when it names one,
// with [user: the skill's text] (after the run's messages so far for "fork_with_context"), and
// answers that run's final assistant text. Hubs are called concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/agent.h"
#include "framework/fs_backend.h"
#include "framework/middleware.h"

namespace tessarune::framework {

struct SkillFrontMatter {
  std::string name, description;
  std::string context;  // "", "inline", "fork", "fork_with_context"
  std::string agent, model;
};

struct Skill {
  SkillFrontMatter front;
  std::string text;    // the body after the front matter
  std::string folder;  // the skill's folder path
};

class SkillBackend {
 public:
  virtual ~SkillBackend() = default;
  virtual Result<std::vector<SkillFrontMatter>> list(const Context& ctx) = 0;
  virtual Result<Skill> get(const Context& ctx, std::string_view name) = 0;
};

// Skills read through fs from base_dir's folders. A folder without a readable SKILL.md with a name
// in its front matter is passed over; get finds a skill by its name, never by building a path from it.
Result<std::shared_ptr<SkillBackend>> new_fs_skill_backend(std::shared_ptr<const FsBackend> fs,
                                                           std::string base_dir);

// The agent a forked skill runs on; model is the skill's resolved model, or null.
class AgentHub {
 public:
  virtual ~AgentHub() = default;
  virtual Result<std::shared_ptr<const Agent>> get(const Context& ctx, std::string_view agent_name,
                                                   std::shared_ptr<ChatModel> model) = 0;
};

class ModelHub {
 public:
  virtual ~ModelHub() = default;
  virtual Result<std::shared_ptr<ChatModel>> get(const Context& ctx, std::string_view model_ref) = 0;
};

struct SkillConfig {
  std::shared_ptr<SkillBackend> backend;
  std::shared_ptr<AgentHub> agents;  // null: forked skills fail
  std::shared_ptr<ModelHub> models;  // null: skills that name a model fail when forked
  std::string tool_name = "skill";
};

// Refuses a config without a backend or a tool name.
Result<std::shared_ptr<Middleware>> new_skill_middleware(SkillConfig cfg);

}  // namespace tessarune::framework
