// Inside the configuration tools: one maker per tool, each with its parameters, description and
// body, and the argument reader they share. Provide calls the makers in the tools' order.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "agentkit/build/config_tools.h"
#include "agentkit/build/policy.h"
#include "base/json_record.h"

namespace tessarune::build {

// What every body answers from: the service (for "disk") and the generation this turn runs.
struct configScope {
  std::shared_ptr<spec::Service> svc;  // never none
  spec::ConfigPtr running;             // never none
};

// Reads args as a JSON object through fn; keys match without regard to ASCII case, unknown keys
// are ignored, a missing key leaves its field as it was. Fails with "<tool>: <the reader's message>".
Result<void> readConfigArgs(std::string_view tool, std::string_view args,
                            const std::function<void(json::FieldReader&)>& fn);

// runningVersion (the running generation's) and diskVersion (the tree on disk now).
void putVersions(json::Ordered& answer, const configScope& scope);

// config_read.cc
ToolPtr newConfigGetTool(const configScope& scope, const toolEnv& env);
ToolPtr newConfigValidateTool(const configScope& scope);
ToolPtr newConfigTemplateTool(const configScope& scope);
ToolPtr newConfigNoticesTool(const configScope& scope);
// config_write.cc
ToolPtr newConfigTierTool(const configScope& scope, std::shared_ptr<const Policy> policy);
ToolPtr newConfigWriteTool(const configScope& scope);

}  // namespace tessarune::build
