// Drives our MCP client the way an agent uses a server: initialize, list every tool, call each
// one with arguments made from its input schema, close. The conformance suite runs it with the
// server's URL as the last argument and judges what the server saw. `--protocol-version=V` asks
// for V in place of our newest version, for suites that predate it.
#include <cstdio>
#include <memory>
#include <string>

#include "base/json.h"
#include "mcp/mcp.h"
#include "obs/obs.h"

namespace {

using tessarune::json::Ordered;

// A plausible value for each property the schema declares.
Ordered arguments_for(const Ordered& schema) {
  Ordered args = Ordered::object();
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return args;
  for (const auto& [name, prop] : props->items()) {
    const std::string type = prop.is_object() ? prop.value("type", "string") : "string";
    if (type == "number" || type == "integer") {
      args[name] = 1;
    } else if (type == "boolean") {
      args[name] = true;
    } else if (type == "object") {
      args[name] = Ordered::object();
    } else if (type == "array") {
      args[name] = Ordered::array();
    } else {
      args[name] = "x";
    }
  }
  return args;
}

int run(const std::string& url, const std::string& version) {
  using namespace tessarune;
  auto log = obs::New(std::make_shared<obs::FdWriter>(2), obs::NewLevelVar(logging::kDebug));
  auto transport = mcp::HttpTransport::open(url, {.log = log});
  if (!transport) {
    std::fprintf(stderr, "open: %s\n", transport.error().message().c_str());
    return 1;
  }
  auto [ctx, cancel] = with_timeout(Context(), std::chrono::seconds(20));
  auto client =
      mcp::Client::connect(ctx, std::shared_ptr<mcp::Transport>(std::move(*transport)), {.log = log});
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().message().c_str());
    return 1;
  }
  mcp::InitializeParams params;
  if (!version.empty()) params.protocol_version = version;
  auto init = (*client)->initialize(ctx, params);
  if (!init) {
    std::fprintf(stderr, "%s\n", init.error().message().c_str());
    return 1;
  }
  std::printf("server %s %s, protocol %s\n", init->server.name.c_str(), init->server.version.c_str(),
              init->protocol_version.c_str());
  auto tools = (*client)->list_tools(ctx);
  if (!tools) {
    std::fprintf(stderr, "%s\n", tools.error().message().c_str());
    return 1;
  }
  int failures = 0;
  for (const auto& tool : *tools) {
    auto result = (*client)->call_tool(ctx, tool.name, json::encode(arguments_for(tool.input_schema)));
    if (!result) {
      std::fprintf(stderr, "%s: %s\n", tool.name.c_str(), result.error().message().c_str());
      ++failures;
      continue;
    }
    std::printf("%s: %s\n", tool.name.c_str(), json::encode(result->raw).c_str());
  }
  (void)(*client)->close();
  cancel();
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mcp_conformance_client <server-url>\n");
    return 2;
  }
  std::string version;
  for (int i = 1; i < argc - 1; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--protocol-version=")) version = a.substr(19);
  }
  return run(argv[argc - 1], version);
}
