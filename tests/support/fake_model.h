// A scripted chat model and plain function tools, for tests of agents and middlewares.
//
// Each model call (generate or stream) takes the next scripted turn: a reply in chunks, an error
// of the call itself, an error after the chunks, or a stream that hangs until the call's context
// ends. Streams are produced on threads of their own, as a real client's are. The model records
// every call's input and the tools it was bound to.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/events.h"
#include "framework/model.h"
#include "framework/tool.h"

namespace tessarune::testing {

struct FakeTurn {
  std::vector<framework::MessagePtr> chunks;  // streamed one by one; generate answers them joined
  std::optional<Error> fail;                  // the call itself fails
  std::optional<Error> fail_midway;           // the stream fails after its chunks (generate fails)
  bool hang = false;  // after its chunks the stream waits for its context to end, then ends with that

  // One assistant chunk with this text.
  static FakeTurn text(std::string content);
  // The text in several assistant chunks.
  static FakeTurn chunked(std::vector<std::string> pieces);
  // One assistant chunk with these calls; a call without an index gets its position.
  static FakeTurn calls(std::vector<framework::ToolCall> calls);
  static FakeTurn error(Error err);
};

framework::ToolCall fake_call(std::string id, std::string name, std::string args,
                              std::optional<int> index = std::nullopt);

class FakeChatModel : public framework::ChatModel {
 public:
  explicit FakeChatModel(std::vector<FakeTurn> script = {});

  void push(FakeTurn turn);

  struct Call {
    std::vector<framework::MessagePtr> input;
    std::vector<framework::ToolInfo> tools;  // what the calling model was bound to
    bool streamed = false;
  };
  std::vector<Call> calls() const;
  // True once every stream this model (and its bound copies) started has ended, within timeout.
  bool wait_streams_ended(Duration timeout) const;

  Result<framework::MessagePtr> generate(const Context& ctx, std::span<const framework::MessagePtr> input,
                                         const framework::CallOptions& opts) override;
  Result<StreamReader<framework::MessagePtr>> stream(const Context& ctx,
                                                     std::span<const framework::MessagePtr> input,
                                                     const framework::CallOptions& opts) override;
  Result<std::shared_ptr<framework::ChatModel>> with_tools(
      std::vector<framework::ToolInfo> tools) const override;
  std::string type() const override { return "fake"; }

 private:
  struct Shared;
  FakeChatModel(std::shared_ptr<Shared> shared, std::vector<framework::ToolInfo> tools);
  Result<FakeTurn> take(std::span<const framework::MessagePtr> input, bool streamed);

  std::shared_ptr<Shared> shared_;
  std::vector<framework::ToolInfo> tools_;
};

// A tool whose run form is a plain function; its info can be made to fail.
class FakeTool : public framework::Tool {
 public:
  using Invoke = std::function<Result<std::string>(const Context&, const std::string& args)>;
  using Stream = std::function<Result<StreamReader<std::string>>(const Context&, const std::string& args)>;

  static std::shared_ptr<FakeTool> invokable(std::string name, Invoke fn);
  static std::shared_ptr<FakeTool> streamable(std::string name, Stream fn);
  // A tool whose info() fails with err.
  static std::shared_ptr<FakeTool> broken(std::string name, Error err);

  Result<framework::ToolInfo> info(const Context&) const override;
  framework::ToolKind kind() const override {
    return stream_ ? framework::ToolKind::streamable : framework::ToolKind::invokable;
  }

 private:
  Result<std::string> invoke(const Context& ctx, std::string args,
                             const framework::ToolOptions&) const override;
  Result<StreamReader<std::string>> stream(const Context& ctx, std::string args,
                                           const framework::ToolOptions&) const override;

  std::string name_;
  Invoke invoke_;
  Stream stream_;
  std::optional<Error> info_error_;
};

// One agent event as a test sees it, a streamed output read to its end.
struct SeenEvent {
  std::string agent;
  std::string role;  // of the output
  bool streamed = false;
  std::vector<framework::MessagePtr> chunks;  // a streamed output's chunks
  framework::MessagePtr message;              // the output (a stream's chunks joined)
  std::optional<Error> stream_error;          // how a streamed output ended, if not cleanly
  std::optional<Error> error;                 // the event's error
};

// Reads every event until the end; each streamed output is read before the next event.
std::vector<SeenEvent> read_events(framework::AgentEventIterator& events);

}  // namespace tessarune::testing
