// The tool-error middleware and its streams.
#include <system_error>
#include <thread>

#include "framework/interrupt.h"
#include "helpers/helpers.h"

namespace tessarune::helpers {

namespace {

std::string tool_error_text(const Error& err) {
  return "[tool error] " + err.message();
}

// Does nothing when the context carries no record. A null call leaves the ToolID empty, and under
// an empty id no failure is filed.
void recordToolFailure(const Context& ctx, const framework::ToolCallContext* call, const Error& err) {
  auto failures = ToolFailuresFrom(ctx);
  if (!failures) return;
  failures->Record(ToolFailure{
      .ToolID = call ? call->call_id : "", .ToolName = call ? call->name : "", .Error = err.message()});
}

// Both hooks return a lambda that owns the next endpoint and a copy of the call's data. Inside,
// success and interrupts are handed on, and other errors are recorded under the call's id and then
// returned as a successful result holding the error text.
class SafeToolMiddleware final : public framework::Middleware {
 public:
  Result<framework::InvokableEndpoint> wrap_invokable_tool_call(
      const Context&, framework::InvokableEndpoint next, const framework::ToolCallContext* call) override {
    return
        [next = std::move(next), call = copy(call)](
            const Context& ctx, std::string args, const framework::ToolOptions& opts) -> Result<std::string> {
          auto out = next(ctx, std::move(args), opts);
          // Interrupts have to be sorted out before the conversion: as text, one would look like
          // ordinary tool output and could no longer stop the turn.
          if (out || framework::is_interrupt(out.error())) return out;
          recordToolFailure(ctx, call.get(), out.error());
          return tool_error_text(out.error());
        };
  }

  Result<framework::StreamableEndpoint> wrap_streamable_tool_call(
      const Context&, framework::StreamableEndpoint next, const framework::ToolCallContext* call) override {
    return [next = std::move(next), call = copy(call)](
               const Context& ctx, std::string args,
               const framework::ToolOptions& opts) -> Result<StreamReader<std::string>> {
      auto out = next(ctx, std::move(args), opts);
      // A stream that started well can still fail later, so SafeWrapReader watches its chunks. The
      // lines below deal with a call that gave no stream at all.
      if (out) return SafeWrapReader(ctx, call.get(), std::move(*out));
      if (framework::is_interrupt(out.error())) return out;
      recordToolFailure(ctx, call.get(), out.error());
      return SingleChunkReader(tool_error_text(out.error()));
    };
  }

 private:
  // The endpoint outlives the hook's arguments.
  static std::shared_ptr<const framework::ToolCallContext> copy(const framework::ToolCallContext* call) {
    return call ? std::make_shared<const framework::ToolCallContext>(*call) : nullptr;
  }
};

}  // namespace

std::shared_ptr<framework::Middleware> NewSafeToolMiddleware() {
  return std::make_shared<SafeToolMiddleware>();
}

StreamReader<std::string> SafeWrapReader(const Context& ctx, const framework::ToolCallContext* call,
                                         StreamReader<std::string> source) {
  auto [reader, writer] = make_stream<std::string>(64);
  std::optional<framework::ToolCallContext> call_copy;
  // The caller's pointer may end before the pump does, so the thread gets its own copy.
  if (call) call_copy = *call;
  // Detached: the pump ends with its source, whether or not anybody still reads.
  try {
    // The lambda owns everything it uses, since the detached thread can outlive this frame.
    std::thread([ctx, call_copy = std::move(call_copy), source = std::move(source),
                 writer = std::move(writer)]() mutable {
      const framework::ToolCallContext* c = call_copy ? &*call_copy : nullptr;
      // An exception that left the thread's function would end the whole process.
      try {
        while (true) {
          auto item = source.recv();
          // The outer test is for an error, the inner one below for the normal end; a chunk passes
          // both.
          if (!item) {
            // Recorded before the text is sent, so that whoever reads the last chunk can already
            // find the failure.
            recordToolFailure(ctx, c, item.error());
            // Earlier chunks may have been read already, so the text starts on a new line: after
            // "abc" and the error "timeout", the reader gets "abc" and then "\n[tool error]
            // timeout".
            writer.send("\n" + tool_error_text(item.error()));
            return;
          }
          if (!*item) return;
          writer.send(std::move(**item));  // dropped once the reader left; the source is still drained
        }
      } catch (const std::exception& e) {
        writer.send_error(errorf("tool stream: unexpected exception: {}", e.what()));
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Without a thread there is no pump; the caller gets a stream with no chunks that ends in this
    // error.
    return StreamReader<std::string>::from({}, errorf("tool stream: {}", e.what()));
  }
  // reader is a structured binding, which a plain return would not move from implicitly.
  return std::move(reader);
}

StreamReader<std::string> SingleChunkReader(const std::string& text) {
  return StreamReader<std::string>::from({text});
}

}  // namespace tessarune::helpers
