// Tools made from a typed argument record: the schema comes from a field table, and the argument
// text is decoded into the record (through its nlohmann from_json) before the function runs.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/tool.h"

namespace tessarune::framework {

struct ToolField {
  std::string name;  // the JSON key
  std::string type;  // JSON Schema type: "string", "integer", "number", "boolean", "array", "object"
  std::string description;
  bool required = false;
  nlohmann::json schema;  // further keys of the field's schema ("items", "enum"); null: none
};

// {"type":"object","properties":{...},"required":[...]} of the fields.
nlohmann::json params_schema(const std::vector<ToolField>& fields);

template <class Args>
using TypedInvoke = std::function<Result<std::string>(const Context&, Args)>;
template <class Args>
using TypedStream = std::function<Result<StreamReader<std::string>>(const Context&, Args)>;

namespace detail {

// The argument text as JSON (blank text reads as {}; a member that is null reads as absent); fails
// with "tool %q: invalid arguments: %s".
Result<nlohmann::json> parse_tool_args(std::string_view tool, std::string_view args);
Error invalid_tool_args(std::string_view tool, std::string_view why);
Error invalid_tool_args(std::string_view tool, const std::exception& e);

template <class Args>
Result<Args> decode_tool_args(std::string_view tool, std::string_view text) {
  nlohmann::json j = TRY(parse_tool_args(tool, text));
  try {
    return j.template get<Args>();
  } catch (const nlohmann::json::exception& e) {
    return fail(invalid_tool_args(tool, e));
  }
}

// The description every typed tool answers with.
class TypedToolBase : public Tool {
 public:
  TypedToolBase(ToolInfo info, ToolKind kind) : info_(std::move(info)), kind_(kind) {}
  Result<ToolInfo> info(const Context&) const override { return info_; }
  ToolKind kind() const override { return kind_; }

 protected:
  ToolInfo info_;
  ToolKind kind_;
};

template <class Args>
class TypedInvokableTool final : public TypedToolBase {
 public:
  TypedInvokableTool(ToolInfo info, TypedInvoke<Args> fn)
      : TypedToolBase(std::move(info), ToolKind::invokable), fn_(std::move(fn)) {}

 private:
  Result<std::string> invoke(const Context& ctx, std::string args, const ToolOptions&) const override {
    return fn_(ctx, TRY(decode_tool_args<Args>(info_.name, args)));
  }
  TypedInvoke<Args> fn_;
};

template <class Args>
class TypedStreamableTool final : public TypedToolBase {
 public:
  TypedStreamableTool(ToolInfo info, TypedStream<Args> fn)
      : TypedToolBase(std::move(info), ToolKind::streamable), fn_(std::move(fn)) {}

 private:
  Result<StreamReader<std::string>> stream(const Context& ctx, std::string args,
                                           const ToolOptions&) const override {
    return fn_(ctx, TRY(decode_tool_args<Args>(info_.name, args)));
  }
  TypedStream<Args> fn_;
};

}  // namespace detail

template <class Args>
std::shared_ptr<const Tool> make_typed_tool(std::string name, std::string desc,
                                            const std::vector<ToolField>& fields, TypedInvoke<Args> fn) {
  return std::make_shared<detail::TypedInvokableTool<Args>>(
      ToolInfo{std::move(name), std::move(desc), params_schema(fields)}, std::move(fn));
}

template <class Args>
std::shared_ptr<const Tool> make_typed_stream_tool(std::string name, std::string desc,
                                                   const std::vector<ToolField>& fields,
                                                   TypedStream<Args> fn) {
  return std::make_shared<detail::TypedStreamableTool<Args>>(
      ToolInfo{std::move(name), std::move(desc), params_schema(fields)}, std::move(fn));
}

}  // namespace tessarune::framework
