/*
 * Carries a configuration tool call from the model's JSON text to a JSON answer. The provider puts
 * the service and the running generation into one scope and passes it to the makers, which supply
 * a parameter list and a body. On a call, invoke turns away marked arguments, read sorts the
 * declared parameters into configArgs by type, and the body's answer is encoded as text. An error
 * in any of these steps is returned in place of the answer.
 */
#include "build/config_tools.h"

#include "base/json_record.h"
#include "base/text.h"
#include "build/call_guard.h"
#include "build/config_bodies.h"

namespace tessarune::build {

// Returns a reference, so the fallback has to be static to outlive the call. A parameter that was
// not sent and one sent as an empty string look the same to a body.
const std::string& configArgs::text(std::string_view name) const {
  static const std::string none;
  auto it = texts_.find(name);
  return it == texts_.end() ? none : it->second;
}

bool configArgs::flag(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second;
}

// The schema is built from params before params is moved into params_. Members are initialised in
// the order the class declares them, so info_ has to stay declared ahead of params_.
configTool::configTool(std::string name, std::string desc, std::vector<framework::ToolField> params,
                       configBody run)
    : info_{std::move(name), std::move(desc),
            params.empty() ? nlohmann::json() : framework::params_schema(params)},
      params_(std::move(params)),
      run_(std::move(run)) {}

Result<framework::ToolInfo> configTool::info(const Context&) const {
  return info_;
}

Result<std::string> configTool::invoke(const Context& ctx, std::string args,
                                       const framework::ToolOptions&) const {
  // Empty text is not valid JSON, so a call without arguments would otherwise fail to parse even
  // where every parameter is optional.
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
  // The local variable hides the method of the same name, hence this->.
  const configArgs read = TRY(this->read(args));
  const json::Ordered answer = TRY(run_(ctx, read));
  return json::encode(answer, {.indent = 2, .escape_html = true});
}

Result<configArgs> configTool::read(std::string_view args) const {
  configArgs out;
  // Without parameters the text is not even parsed, so it cannot cause an error.
  if (params_.empty()) return out;
  auto parsed = json::parse(args);
  if (!parsed) return fail(wrap(info_.name, parsed.error()));
  // Only declared parameters are looked up, each by its declared type: boolean goes to flags_,
  // everything else to texts_.
  auto fields = json::read_fields(*parsed, "arguments", [&](json::FieldReader& r) {
    for (const framework::ToolField& p : params_) {
      if (p.type == "boolean") {
        r.get(p.name, out.flags_[p.name]);
      } else {
        r.get(p.name, out.texts_[p.name]);
      }
    }
  });
  // The tool's name is put in front of the error, as for a parse failure above, so the model can
  // tell which call went wrong.
  if (!fields) return fail(wrap(info_.name, fields.error()));
  return out;
}

framework::ToolField textParam(std::string name, std::string description, bool required) {
  return {
      .name = std::move(name), .type = "string", .description = std::move(description), .required = required};
}

framework::ToolField flagParam(std::string name, std::string description) {
  return {.name = std::move(name), .type = "boolean", .description = std::move(description)};
}

Result<std::vector<ToolPtr>> configToolProvider::Provide(const Context&, const toolEnv& env) const {
  // The bodies dereference both pointers without a check, so with either one missing no tools are
  // offered at all.
  if (!env.cfg || !env.svc) return std::vector<ToolPtr>{};
  // The bodies keep copies of this scope, so a tool goes on answering from the generation it was
  // built with.
  const configScope scope{.svc = env.svc, .running = env.cfg, .reload = env.reload};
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
