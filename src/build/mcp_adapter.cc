// The MCP tool adapter: the tools a server lists, as invokable agent tools over its client, and the
// cap on the text a result carries.
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "build/mcp_tools.h"

namespace tessarune::build {

// Turns the tools that an MCP server lists into agent tools and trims long text in their results.
// mcpAdapterTools lists once and gives every tool one shared copy of the configuration; each
// invocation then picks a client, calls the server, refuses a flagged result, runs the optional
// handler and encodes what is left as JSON. capMCPToolResult builds such a handler.
// ErrMCPResultIsError travels as the cause of the failure, which keeps a server's own error apart
// from a call that failed.
const Error ErrMCPResultIsError("the mcp server flagged the result as an error");

namespace {

class adapterTool final : public framework::Tool {
 public:
  adapterTool(mcp::Tool listed, std::shared_ptr<const mcpAdapterConfig> cfg)
      : info_{listed.name, listed.description, nlohmann::json(listed.input_schema)}, cfg_(std::move(cfg)) {}

  Result<framework::ToolInfo> info(const Context&) const override { return info_; }
  framework::ToolKind kind() const override { return framework::ToolKind::invokable; }

 private:
  Result<std::string> invoke(const Context& ctx, std::string args,
                             const framework::ToolOptions&) const override {
    auto answered = call(ctx, args);
    if (!answered) return fail(wrap("failed to call mcp tool", answered.error()));
    mcp::CallResult result = std::move(*answered);
    // Checked before the handler runs, so a flagged result reaches the error text neither trimmed
    // nor rewritten.
    if (result.is_error) {
      return fail(Error::with_cause(
          "failed to call mcp tool, mcp server return error: " + json::encode(encoded(result)),
          ErrMCPResultIsError));
    }
    if (cfg_->handler) result = TRY(cfg_->handler(ctx, info_.name, std::move(result)));
    return json::encode(encoded(result));
  }

  Result<mcp::CallResult> call(const Context& ctx, const std::string& args) const {
    // With current set, the client is looked up anew for each call, so a tool listed before a
    // restart does not hold on to the old one.
    const ClientPtr client = cfg_->current ? TRY(cfg_->current()) : cfg_->client;
    if (!client) return fail(ErrServerNotStarted);
    // Blank arguments are sent as an empty JSON object.
    return client->call_tool(ctx, info_.name, text::trim_space(args).empty() ? "{}" : args,
                             {.headers = cfg_->headers});
  }

  // The whole result as the server sent it, with the content items as they now stand.
  static json::Ordered encoded(const mcp::CallResult& r) {
    // Starting from raw keeps the fields beside content; overwriting content carries over what the
    // handler changed.
    json::Ordered out = r.raw.is_object() ? r.raw : json::Ordered::object();
    out["content"] = r.content;
    return out;
  }

  framework::ToolInfo info_;
  std::shared_ptr<const mcpAdapterConfig> cfg_;
};

}  // namespace

Result<std::vector<ToolPtr>> mcpAdapterTools(const Context& ctx, const mcpAdapterConfig& cfg) {
  if (!cfg.client) return fail(wrap("list mcp tools fail", ErrServerNotStarted));
  auto listed = cfg.client->list_tools(ctx, {.headers = cfg.headers});
  if (!listed) return fail(wrap("list mcp tools fail", listed.error()));
  // No names in the configuration means that every listed tool is kept.
  const std::set<std::string, std::less<>> wanted(cfg.names.begin(), cfg.names.end());
  auto shared = std::make_shared<mcpAdapterConfig>(cfg);
  if (shared->current) shared->client.reset();  // calls find their own
  std::vector<ToolPtr> out;
  for (mcp::Tool& t : *listed) {
    if (!wanted.empty() && !wanted.contains(t.name)) continue;
    out.push_back(std::make_shared<const adapterTool>(std::move(t), shared));
  }
  return out;
}

mcpResultHandler capMCPToolResult(int64_t maxBytes) {
  return [maxBytes](const Context&, std::string_view, mcp::CallResult r) -> Result<mcp::CallResult> {
    if (maxBytes <= 0 || !r.content.is_array()) return r;
    const auto budget = static_cast<size_t>(maxBytes);
    size_t used = 0;
    for (json::Ordered& item : r.content) {
      const json::Ordered* type = json::find_key(item, "type");
      const json::Ordered* body = json::find_key(item, "text");
      if (type == nullptr || *type != "text" || body == nullptr || !body->is_string()) continue;
      const std::string& text = body->get_ref<const std::string&>();
      const size_t left = used < budget ? budget - used : 0;
      // With a budget of 10, texts of 4 and 5 bytes pass and leave 1 byte for the next text item.
      if (text.size() <= left) {
        used += text.size();
        continue;
      }
      // The new item is complete before the assignment destroys the string that text refers to;
      // fields other than type and text are dropped.
      item = json::Ordered{{"type", "text"}, {"text", truncatedText(text, left)}};
      break;
    }
    return r;
  };
}

}  // namespace tessarune::build
