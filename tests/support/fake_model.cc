/*
 * Plays scripted turns back as a chat model, runs caller-supplied functions as tools, and flattens
 * agent events into plain records. Both generate and stream go through take, which logs the call
 * and pops a turn under the shared mutex; generate answers at once, while stream hands the turn to
 * a new thread running produce. Script, call log and threads sit in one Shared object that
 * with_tools copies also hold, so a turn taken by one copy is gone for the others. A turn must be
 * queued before the call that needs it, since take does not wait.
 */
#include "support/fake_model.h"

#include <condition_variable>

namespace tessarune::testing {

using framework::MessagePtr;

namespace {

MessagePtr assistant(std::string content) {
  return std::make_shared<framework::Message>(
      framework::Message{.role = std::string(framework::kRoleAssistant), .content = std::move(content)});
}

// Counts the live stream threads without keeping the model alive.
struct LiveStreams {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. It goes up before a stream's thread starts and down after that thread has
  // closed its writer.
  int live = 0;
};

void produce(const Context& ctx, const FakeTurn& turn, StreamWriter<MessagePtr>& writer) {
  for (const MessagePtr& chunk : turn.chunks) {
    // Sends a copy, so a receiver that edits the message leaves the turn's own chunk alone. A
    // failed send ends the turn at once, skipping fail_midway and hang, and reports an error only
    // if the context has ended.
    if (!writer.send(ctx, std::make_shared<framework::Message>(*chunk))) {
      if (ctx.done()) writer.send_error(context_error(ctx));
      return;
    }
  }
  // fail_midway wins when a turn also sets hang. With neither set, no error is sent and the caller
  // just closes the writer.
  if (turn.fail_midway) {
    writer.send_error(*turn.fail_midway);
  } else if (turn.hang) {
    ctx.wait();
    writer.send_error(context_error(ctx));
  }
}

}  // namespace

FakeTurn FakeTurn::text(std::string content) {
  return FakeTurn{.chunks = {assistant(std::move(content))}};
}

FakeTurn FakeTurn::chunked(std::vector<std::string> pieces) {
  FakeTurn turn;
  for (auto& p : pieces) turn.chunks.push_back(assistant(std::move(p)));
  return turn;
}

FakeTurn FakeTurn::calls(std::vector<framework::ToolCall> calls) {
  MessagePtr m = assistant("");
  // A stream tells its calls apart by index.
  for (size_t i = 0; i < calls.size(); ++i) {
    // Indexes already given are kept: three calls where only the second has one, 5, end up as 0, 5
    // and 2.
    if (!calls[i].index) calls[i].index = static_cast<int>(i);
  }
  m->tool_calls = std::move(calls);
  return FakeTurn{.chunks = {m}};
}

FakeTurn FakeTurn::error(Error err) {
  return FakeTurn{.fail = std::move(err)};
}

framework::ToolCall fake_call(std::string id, std::string name, std::string args, std::optional<int> index) {
  return framework::ToolCall{.index = index,
                             .id = std::move(id),
                             .type = "function",
                             .function = {std::move(name), std::move(args)}};
}

struct FakeChatModel::Shared {
  ~Shared() {
    // Runs when the last model holding this state goes away; destroying a thread that is still
    // joinable would terminate the process. The context of a hanging turn must therefore end
    // before that, or the join blocks.
    for (auto& t : threads) t.join();
  }
  mutable std::mutex mu;
  std::deque<FakeTurn> script;
  std::vector<Call> calls;
  std::vector<std::thread> threads;
  std::shared_ptr<LiveStreams> live = std::make_shared<LiveStreams>();
};

FakeChatModel::FakeChatModel(std::vector<FakeTurn> script) : shared_(std::make_shared<Shared>()) {
  for (auto& t : script) shared_->script.push_back(std::move(t));
}

FakeChatModel::FakeChatModel(std::shared_ptr<Shared> shared, std::vector<framework::ToolInfo> tools)
    : shared_(std::move(shared)), tools_(std::move(tools)) {}

void FakeChatModel::push(FakeTurn turn) {
  std::lock_guard lock(shared_->mu);
  shared_->script.push_back(std::move(turn));
}

std::vector<FakeChatModel::Call> FakeChatModel::calls() const {
  std::lock_guard lock(shared_->mu);
  return shared_->calls;
}

bool FakeChatModel::wait_streams_ended(Duration timeout) const {
  // Waits on the counter's own mutex, not on Shared's, so other threads can push turns or read
  // calls meanwhile. With no stream started the count is 0 and the answer is true at once.
  auto live = shared_->live;
  std::unique_lock lock(live->mu);
  return live->cv.wait_for(lock, timeout, [&] { return live->live == 0; });
}

Result<FakeTurn> FakeChatModel::take(std::span<const MessagePtr> input, bool streamed) {
  std::lock_guard lock(shared_->mu);
  // Recorded before the script is checked, so calls that fail, even for want of a turn, still show
  // up in calls().
  shared_->calls.push_back(Call{{input.begin(), input.end()}, tools_, streamed});
  if (shared_->script.empty()) return failf("fake model: no scripted turn left");
  FakeTurn turn = std::move(shared_->script.front());
  shared_->script.pop_front();
  // The turn has already left the queue, so a scripted failure uses up one turn just as a reply
  // does.
  if (turn.fail) return fail(*turn.fail);
  return turn;
}

Result<MessagePtr> FakeChatModel::generate(const Context&, std::span<const MessagePtr> input,
                                           const framework::CallOptions&) {
  FakeTurn turn = TRY(take(input, false));
  // Tested before the chunks, which are dropped on this failure. hang plays no part here: such a
  // turn answers with its chunks straight away.
  if (turn.fail_midway) return fail(*turn.fail_midway);
  if (turn.chunks.size() == 1) return std::make_shared<framework::Message>(*turn.chunks[0]);
  return framework::concat_chunks(turn.chunks);
}

Result<StreamReader<MessagePtr>> FakeChatModel::stream(const Context& ctx, std::span<const MessagePtr> input,
                                                       const framework::CallOptions&) {
  FakeTurn turn = TRY(take(input, true));
  auto [reader, writer] = make_stream<MessagePtr>(1);
  auto live = shared_->live;
  {
    // Counted before the thread exists, so a wait_streams_ended call made right after stream
    // returns cannot see 0 too early.
    std::lock_guard lock(live->mu);
    ++live->live;
  }
  std::lock_guard lock(shared_->mu);
  // Captures the counter rather than shared_: a thread owning Shared could be the one to destroy
  // it and would then join itself.
  shared_->threads.emplace_back([ctx, turn = std::move(turn), writer = std::move(writer), live]() mutable {
    produce(ctx, turn, writer);
    writer.close();
    std::lock_guard lock(live->mu);
    --live->live;
    live->cv.notify_all();
  });
  return std::move(reader);
}

Result<std::shared_ptr<framework::ChatModel>> FakeChatModel::with_tools(
    std::vector<framework::ToolInfo> tools) const {
  // Shares the script and call log but carries its own tools, which take writes into each record.
  // Plain new is used because make_shared cannot reach the private constructor.
  return std::shared_ptr<framework::ChatModel>(new FakeChatModel(shared_, std::move(tools)));
}

std::shared_ptr<FakeTool> FakeTool::invokable(std::string name, Invoke fn) {
  auto t = std::make_shared<FakeTool>();
  t->name_ = std::move(name);
  t->invoke_ = std::move(fn);
  return t;
}

std::shared_ptr<FakeTool> FakeTool::streamable(std::string name, Stream fn) {
  auto t = std::make_shared<FakeTool>();
  t->name_ = std::move(name);
  // Setting stream_ is what makes kind() report streamable; invoke_ stays empty, so callers must
  // pick the run form by kind().
  t->stream_ = std::move(fn);
  return t;
}

std::shared_ptr<FakeTool> FakeTool::broken(std::string name, Error err) {
  // The tool keeps a working function, so output of "ran" shows it was run although its info
  // fails.
  auto t = invokable(std::move(name), [](const Context&, const std::string&) { return std::string("ran"); });
  t->info_error_ = std::move(err);
  return t;
}

Result<framework::ToolInfo> FakeTool::info(const Context&) const {
  if (info_error_) return fail(*info_error_);
  return framework::ToolInfo{.name = name_,
                             .desc = "the " + name_ + " tool",
                             .params = {{"type", "object"}, {"properties", nlohmann::json::object()}}};
}

Result<std::string> FakeTool::invoke(const Context& ctx, std::string args,
                                     const framework::ToolOptions&) const {
  return invoke_(ctx, args);
}

Result<StreamReader<std::string>> FakeTool::stream(const Context& ctx, std::string args,
                                                   const framework::ToolOptions&) const {
  return stream_(ctx, args);
}

std::vector<SeenEvent> read_events(framework::AgentEventIterator& events) {
  std::vector<SeenEvent> seen;
  while (auto ev = events.next()) {
    SeenEvent s{.agent = ev->agent_name, .error = ev->error};
    if (ev->output) {
      s.role = ev->output->role;
      s.streamed = ev->output->is_streaming;
      s.message = ev->output->message;
      if (ev->output->stream) {
        while (true) {
          // Three outcomes: an error is stored and ends the loop, an empty optional is the normal
          // end, and otherwise a chunk is kept. Chunks read before an error stay in the record.
          auto item = ev->output->stream->recv();
          if (!item) {
            s.stream_error = item.error();
            break;
          }
          if (!*item) break;
          s.chunks.push_back(**item);
        }
        // Replaces the event's own message with the joined chunks, or with null if they cannot be
        // joined. A stream without chunks leaves that message as it was.
        if (!s.chunks.empty()) s.message = framework::concat_chunks(s.chunks).value_or(nullptr);
      }
    }
    seen.push_back(std::move(s));
  }
  return seen;
}

}  // namespace tessarune::testing
