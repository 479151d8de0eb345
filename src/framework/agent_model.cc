// The model step of a run: one call (streamed or whole), its events, its retries.
#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "framework/agent_run.h"
#include "framework/callbacks.h"

namespace tessarune::framework::detail {

namespace {

// What the failure asks for, at most kMaxRetryWait; else 1 s, doubling, at most 10 s.
Duration retry_pause(const ModelRetry& retry, const Error& err, int attempt) {
  if (retry.wait_of) {
    if (std::optional<Duration> asked = retry.wait_of(err)) {
      // A negative wait becomes zero and 90 s becomes 60 s.
      return std::clamp(*asked, Duration::zero(), kMaxRetryWait);
    }
  }
  // Attempts count from 0, giving 1, 2, 4 and 8 s, then 10 s since 16 is capped; the inner min
  // keeps the shift small however many retries are allowed.
  return std::chrono::seconds(std::min(10, 1 << std::min(attempt, 4)));
}

MessagePtr copy_of(const MessagePtr& m) {
  return std::make_shared<Message>(*m);
}

// The callback report of one model call, unless the model reports itself under the caller's info.
struct ModelReport {
  ModelReport(const Context& ctx, const ChatModel& model, std::span<const MessagePtr> input) {
    RunInfo info{.name = "", .type = model.type(), .component = "ChatModel"};
    // A model that reports itself gets just the run info, and report_ stays empty, which the
    // callers test before reporting; otherwise the call would be reported twice.
    if (model.callbacks_enabled()) {
      ctx_ = with_run_info(ctx, std::move(info));
    } else {
      report_.emplace(ctx, std::move(info), CallbackInput{.messages = input});
      ctx_ = report_->context();
    }
  }
  const Context& context() const { return ctx_; }

  Context ctx_;
  std::optional<CallbackRun> report_;
};

}  // namespace

Result<MessagePtr> AgentRun::call_model(const Context& ctx, bool streaming) {
  std::vector<MessagePtr> input;
  // Built once for all attempts; the instruction is sent along but isn't added to state_.
  if (!instruction_.empty()) {
    input.push_back(
        std::make_shared<Message>(Message{.role = std::string(kRoleSystem), .content = instruction_}));
  }
  input.insert(input.end(), state_.begin(), state_.end());
  for (int attempt = 0;; ++attempt) {
    ModelAttempt a = streaming ? stream_reply(ctx, input) : generate_reply(ctx, input);
    if (a.reply) return std::move(a.reply);
    const Error err = ctx.done() ? context_error(ctx) : a.reply.error();
    const ModelRetry& retry = cfg_.model_retry;
    // A max_retries of 2 allows three attempts in all, and an unset retryable allows one.
    const bool again =
        !ctx.done() && attempt < retry.max_retries && retry.retryable && retry.retryable(ctx, err);
    const Duration pause = again ? retry_pause(retry, err, attempt) : Duration::zero();
    const Error notice = again ? will_retry(err, pause) : err;
    // After a midway failure the event's stream is already out, so the notice, or the final error,
    // goes into that stream; an earlier failure gets its own event only if a retry follows.
    if (a.midway) {
      a.event_stream.send_error(notice);
    } else if (again) {
      events_.emit(ctx, AgentEvent{.agent_name = cfg_.name, .address = address_of(ctx), .error = notice});
    }
    if (!again) return fail(err);
    if (!ctx.sleep(pause)) return fail(context_error(ctx));
  }
}

AgentRun::ModelAttempt AgentRun::generate_reply(const Context& ctx, std::span<const MessagePtr> input) {
  ModelReport report(ctx, *model_, input);
  auto got = model_->generate(report.context(), input, CallOptions{});
  // A null reply becomes an error here, so it goes through the same retry decision as other
  // failures.
  if (got && !*got) got = fail(errorf("model gave no reply"));
  if (!got) {
    if (report.report_) report.report_->fail(got.error());
    return {.reply = fail(got.error())};
  }
  MessagePtr reply = copy_of(*got);
  if (reply->role.empty()) reply->role = kRoleAssistant;
  CallIds ids;
  // Ids are settled before the report, the event and the returned reply go out, so all three carry
  // the same ones.
  for (size_t i = 0; i < reply->tool_calls.size(); ++i) ids.fill(reply->tool_calls[i], static_cast<int>(i));
  if (report.report_) report.report_->end({.message = reply});
  emit_reply(ctx, MessageVariant{.message = copy_of(reply), .role = std::string(kRoleAssistant)});
  return {.reply = reply};
}

AgentRun::ModelAttempt AgentRun::stream_reply(const Context& ctx, std::span<const MessagePtr> input) {
  ModelReport report(ctx, *model_, input);
  auto source = model_->stream(report.context(), input, CallOptions{});
  if (!source) {
    if (report.report_) report.report_->fail(source.error());
    return {.reply = fail(source.error())};
  }
  StreamCopies<MessagePtr> copies;
  if (report.report_) copies = report.report_->message_stream_ready();
  auto [event_reader, event_writer] = make_stream<MessagePtr>(0);
  emit_reply(ctx,
             MessageVariant{.is_streaming = true,
                            .stream = std::make_shared<StreamReader<MessagePtr>>(std::move(event_reader)),
                            .role = std::string(kRoleAssistant)});
  std::vector<MessagePtr> chunks;
  CallIds ids;
  while (true) {
    auto item = source->recv(ctx);
    if (!item) {
      copies.send_error(item.error());
      // The writer is handed back open, for call_model to send the error on.
      return {.reply = fail(item.error()), .midway = true, .event_stream = std::move(event_writer)};
    }
    if (!*item) break;
    if (!**item) continue;
    MessagePtr chunk = copy_of(**item);
    // Done before the chunk is passed on, so callbacks, event and joined reply agree on ids; calls
    // without an index share key 0.
    for (ToolCall& call : chunk->tool_calls) ids.fill(call, call.index.value_or(0));
    copies.send(chunk);
    event_writer.send(copy_of(chunk));
    chunks.push_back(std::move(chunk));
  }
  event_writer.close();
  // A stream without chunks gives an empty assistant message rather than an error.
  MessagePtr reply = std::make_shared<Message>();
  if (!chunks.empty()) {
    // The event stream is already closed by now, so a failed join isn't midway and a retry is
    // announced by a separate event.
    auto joined = concat_chunks(chunks);
    if (!joined)
      return {.reply = fail(wrapf(joined.error(), "agent {}: join the reply", text::quote(cfg_.name)))};
    reply = std::move(*joined);
  }
  if (reply->role.empty()) reply->role = kRoleAssistant;
  return {.reply = reply};
}

}  // namespace tessarune::framework::detail
