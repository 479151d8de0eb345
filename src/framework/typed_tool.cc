/*
 * Builds the JSON schema a typed tool advertises and turns the argument text of a call into JSON
 * ready for decoding. Parse failures and failures of the later record conversion both end in the
 * same error form, which names the tool. Nothing here keeps state between calls.
 */
#include "framework/typed_tool.h"

#include "base/json.h"
#include "base/text.h"

namespace tessarune::framework {

nlohmann::json params_schema(const std::vector<ToolField>& fields) {
  nlohmann::json props = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const ToolField& f : fields) {
    nlohmann::json prop = f.schema.is_object() ? f.schema : nlohmann::json::object();
    // Set after the extra keys are copied, so the field's own type and description win over the
    // same keys in f.schema.
    prop["type"] = f.type;
    if (!f.description.empty()) prop["description"] = f.description;
    props[f.name] = std::move(prop);
    if (f.required) required.push_back(f.name);
  }
  nlohmann::json schema = {{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

namespace detail {

Error invalid_tool_args(std::string_view tool, std::string_view why) {
  return errorf("tool {}: invalid arguments: {}", text::quote(tool), why);
}

Result<nlohmann::json> parse_tool_args(std::string_view tool, std::string_view args) {
  if (text::trim_space(args).empty()) return nlohmann::json::object();
  auto parsed = json::parse(args);
  if (!parsed) return fail(invalid_tool_args(tool, parsed.error().message()));
  // Models send "offset": null for an argument they leave out: it reads as absent.
  if (parsed->is_object()) {
    // erase returns the next iterator, so the loop must not advance again. Only top-level nulls
    // go: {"a":null,"b":{"c":null}} becomes {"b":{"c":null}}.
    for (auto it = parsed->begin(); it != parsed->end();)
      it = it->is_null() ? parsed->erase(it) : std::next(it);
  }
  return std::move(*parsed);
}

Error invalid_tool_args(std::string_view tool, const std::exception& e) {
  // nlohmann prefixes its texts with "[json.exception.type_error.302] "; the model needs only the rest.
  std::string_view why = e.what();
  if (why.starts_with('[')) {
    // Without a closing "] " the text is kept whole.
    if (auto end = why.find("] "); end != std::string_view::npos) why.remove_prefix(end + 2);
  }
  return invalid_tool_args(tool, why);
}

}  // namespace detail
}  // namespace tessarune::framework
