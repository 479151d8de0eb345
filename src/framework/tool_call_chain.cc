/*
 * Runs a tool call through the middlewares and returns its result as one text. call picks a path
 * by the tool's kind; both paths build an innermost endpoint around the tool, let the middlewares
 * wrap it, and then call the outermost layer. The streaming path also reads the stream to its end,
 * so the caller gets joined text either way.
 */
#include <memory>
#include <utility>

#include "base/text.h"
#include "framework/callbacks.h"
#include "framework/catching.h"
#include "framework/middleware.h"

namespace tessarune::framework {

namespace {

RunInfo tool_run_info(const ToolCallContext& call) {
  return RunInfo{.name = call.name, .type = "", .component = "Tool"};
}

}  // namespace

ToolCallChain::ToolCallChain(std::vector<std::shared_ptr<Middleware>> middlewares)
    : middlewares_(std::move(middlewares)) {}

Result<std::string> ToolCallChain::call(const Context& ctx, const Tool& tool, const ToolCallContext& call,
                                        std::string args) const {
  const std::string what = "tool " + text::quote(call.name);
  return detail::call_catching(what, [&]() -> Result<std::string> {
    if (tool.kind() == ToolKind::streamable) return call_streamable(ctx, tool, call, std::move(args));
    return call_invokable(ctx, tool, call, std::move(args));
  });
}

Result<std::string> ToolCallChain::call_invokable(const Context& ctx, const Tool& tool,
                                                  const ToolCallContext& call, std::string args) const {
  // Innermost: the tool's own run, timed by the callback handlers.
  InvokableEndpoint endpoint = [&tool, call](const Context& c, std::string a,
                                             const ToolOptions& opts) -> Result<std::string> {
    // Reports the arguments as the middlewares passed them on, and before the call below moves
    // them into the tool.
    CallbackRun report(c, tool_run_info(call), {.text = a});
    auto out = detail::call_catching("tool " + text::quote(call.name),
                                     [&] { return tool.invoke(report.context(), std::move(a), opts); });
    if (out) {
      report.end({.text = *out});
    } else {
      report.fail(out.error());
    }
    return out;
  };
  // Wrapping from last to first makes the first middleware the outermost: [A, B] gives A(B(tool)),
  // so A sees the call first. Null entries are skipped, and a failed wrap returns before the
  // endpoint is called.
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) {
    if (*it) endpoint = TRY((*it)->wrap_invokable_tool_call(ctx, std::move(endpoint), &call));
  }
  return endpoint(ctx, std::move(args), ToolOptions{});
}

Result<std::string> ToolCallChain::call_streamable(const Context& ctx, const Tool& tool,
                                                   const ToolCallContext& call, std::string args) const {
  // The handlers' copies are fed as the result is read below, so copying costs no thread.
  auto copies = std::make_shared<StreamCopies<std::string>>();
  // copies is shared because this endpoint fills it while the read loop below feeds it. tool is
  // held by reference, so the endpoint must not outlive this call.
  StreamableEndpoint endpoint = [&tool, call, copies](
                                    const Context& c, std::string a,
                                    const ToolOptions& opts) -> Result<StreamReader<std::string>> {
    CallbackRun report(c, tool_run_info(call), {.text = a});
    auto out = detail::call_catching("tool " + text::quote(call.name),
                                     [&] { return tool.stream(report.context(), std::move(a), opts); });
    if (out) {
      *copies = report.text_stream_ready();
    } else {
      report.fail(out.error());
    }
    return out;
  };
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) {
    if (*it) endpoint = TRY((*it)->wrap_streamable_tool_call(ctx, std::move(endpoint), &call));
  }
  StreamReader<std::string> reader = TRY(endpoint(ctx, std::move(args), ToolOptions{}));
  std::string joined;
  while (true) {
    // An item is an error, an empty optional at the end, or a piece: "ab", "c", end returns "abc".
    // An error drops the text joined so far.
    auto item = reader.recv(ctx);
    if (!item) {
      copies->send_error(item.error());
      return fail(item.error());
    }
    if (!*item) return joined;
    // The pieces come from the outermost reader, so the handlers' copies carry the text as the
    // middlewares left it.
    copies->send(**item);
    joined += **item;
  }
}

}  // namespace tessarune::framework
