/*
 * Wraps each configuration tool's body in a common tool interface and builds the set of them for a
 * turn. A call passes through invoke, which rejects arguments the call guard marked, runs the body
 * and encodes its ordered answer as JSON text. Bodies can read their arguments through
 * readConfigArgs, which puts the tool's name in front of errors.
 */
#include "agentkit/build/config_tools.h"

#include "agentkit/build/call_guard.h"
#include "agentkit/build/config_bodies.h"
#include "base/text.h"

namespace tessarune::build {

// Without parameters the schema is a null JSON value, not an empty object schema.
configTool::configTool(std::string name, std::string desc, const std::vector<framework::ToolField>& params,
                       configBody run)
    : info_{std::move(name), std::move(desc),
            params.empty() ? nlohmann::json() : framework::params_schema(params)},
      run_(std::move(run)) {}

Result<framework::ToolInfo> configTool::info(const Context&) const {
  return info_;
}

Result<std::string> configTool::invoke(const Context& ctx, std::string args,
                                       const framework::ToolOptions&) const {
  // A call without arguments becomes an empty object, since an empty string would not parse as
  // JSON.
  if (args.empty()) args = "{}";
  // The call guard marks arguments that are not what the model meant to send: running on them
  // could write half a file.
  if (text::contains(args, kTruncatedMarker)) {
    return failf(
        "{}: this call was cut off by the model's token limit, so its arguments are incomplete and nothing "
        "was done — send less in one call",
        info_.name);
  }
  if (text::contains(args, kMalformedMarker)) {
    return failf(
        "{}: this call's arguments did not arrive as one complete JSON object, so nothing was done — send it "
        "again, and send less in one call",
        info_.name);
  }
  // An error from the body is returned as it is, before anything is encoded.
  const json::Ordered answer = TRY(run_(ctx, args));
  return json::encode(answer, {.indent = 2, .escape_html = true});
}

Result<void> readConfigArgs(std::string_view tool, std::string_view args,
                            const std::function<void(json::FieldReader&)>& fn) {
  auto parsed = json::parse(args);
  if (!parsed) return fail(wrap(tool, parsed.error()));
  // Text that parses but has the wrong shape fails here, with the same prefix as a syntax error.
  if (auto read = json::read_fields(*parsed, "arguments", fn); !read) return fail(wrap(tool, read.error()));
  return ok();
}

Result<std::vector<ToolPtr>> configToolProvider::Provide(const Context&, const toolEnv& env) const {
  // Gives no tools rather than an error, and upholds configScope's rule that neither pointer is
  // none.
  if (!env.cfg || !env.svc) return std::vector<ToolPtr>{};
  const configScope scope{.svc = env.svc, .running = env.cfg};
  return std::vector<ToolPtr>{
      newConfigGetTool(scope, env),
      newConfigValidateTool(scope),
      newConfigTemplateTool(scope),
      newConfigNoticesTool(scope),
      newConfigTierTool(scope, std::make_shared<const Policy>(policyOf(env.cfg.get()))),
      newConfigWriteTool(scope),
  };
}

}  // namespace tessarune::build
