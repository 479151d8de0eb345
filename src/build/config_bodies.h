// Inside the configuration tools: one maker per tool, each with its parameters, description and
// body. Provide calls the makers in the tools' order.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "build/config_tools.h"
#include "build/policy.h"

namespace tessarune::build {

// What every body answers from: the service (for "disk") and the generation this turn runs.
struct configScope {
  std::shared_ptr<spec::Service> svc;  // never none
  spec::ConfigPtr running;             // never none
  ReloadFn reload;                     // may be empty
};

// runningVersion (the running generation's) and diskVersion (the tree on disk now).
void putVersions(json::Ordered& answer, const configScope& scope);

// The tools' parameters: a text or a boolean, optional unless required.
framework::ToolField textParam(std::string name, std::string description, bool required = false);
framework::ToolField flagParam(std::string name, std::string description);

// config_read.cc
ToolPtr newConfigGetTool(const configScope& scope, const toolEnv& env);
ToolPtr newConfigValidateTool(const configScope& scope);
ToolPtr newConfigTemplateTool(const configScope& scope);
ToolPtr newConfigNoticesTool(const configScope& scope);
// config_write.cc
ToolPtr newConfigTierTool(const configScope& scope, std::shared_ptr<const Policy> policy);
ToolPtr newConfigWriteTool(const configScope& scope);

}  // namespace tessarune::build
