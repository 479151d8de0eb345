/*
 * Times components by pairing callbacks: on_start pushes an entry, and the end, error and
 * stream-ready callbacks go through finish, which pops one and logs a line. The context on_start
 * returns has to reach the later callbacks, because finish looks for the stack there. When it
 * finds no entry it still logs, with the names from the run info and without a duration.
 */
#include "obs/hook/hook.h"

#include <mutex>
#include <string>
#include <vector>

#include "obs/obs.h"

namespace tessarune::hook {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

struct spanEntry {
  std::string component;
  std::string name;
  TimePoint at;
};

// The start times of one context chain; shared by every component started below its first start.
struct span {
  // Copies of a context hold the same span by pointer, so parallel branches may push and pop at
  // once.
  std::mutex mu;
  std::vector<spanEntry> stack;

  void push(spanEntry e) {
    std::lock_guard lock(mu);
    if (stack.size() < kMaxSpan) stack.push_back(std::move(e));
  }
  std::optional<spanEntry> pop() {
    std::lock_guard lock(mu);
    if (stack.empty()) return std::nullopt;
    spanEntry e = std::move(stack.back());
    stack.pop_back();
    return e;
  }
};

const ContextKey<std::shared_ptr<span>> spanKey{"hook span"};

std::shared_ptr<span> spanOf(const Context& ctx) {
  const std::shared_ptr<span>* s = ctx.value(spanKey);
  return s ? *s : nullptr;
}

std::string componentOf(const framework::RunInfo* info) {
  return info == nullptr || info->component.empty() ? "Unknown" : info->component;
}

std::string nameOf(const framework::RunInfo* info) {
  return info == nullptr ? std::string() : info->name;
}

std::string typeOf(const framework::RunInfo* info) {
  return info == nullptr ? std::string() : info->type;
}

logging::Level levelFor(std::string_view component) {
  // The spelling must match exactly; "Unknown", which componentOf gives for a missing component,
  // therefore falls to Debug.
  for (std::string_view c : {"Indexer", "ChatModel", "Embedding", "Retriever"}) {
    if (component == c) return logging::kInfo;
  }
  return logging::kDebug;
}

// To the nearest millisecond, halves away from zero.
Duration roundToMillis(Duration d) {
  constexpr Duration ms = std::chrono::milliseconds(1);
  const Duration half = ms / 2;
  // Dividing durations drops the remainder, so adding half first rounds: 1234.5 ms becomes 1235
  // ms. A negative value is turned positive for this, since -1.6 ms plus a half would be cut to -1
  // ms instead of -2 ms.
  return d >= Duration::zero() ? (d + half) / ms * ms : -((-d + half) / ms * ms);
}

}  // namespace

Handler::Handler(logging::Logger log, Clock now) : log_(std::move(log)), now_(std::move(now)) {
  // Calling an empty std::function throws, so now_ is filled here and the callbacks use it
  // unchecked.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

bool Handler::needed(const Context&, const framework::RunInfo*, framework::Timing timing) const {
  using T = framework::Timing;
  return timing == T::start || timing == T::end || timing == T::error || timing == T::end_with_stream_output;
}

Context Handler::on_start(const Context& ctx, const framework::RunInfo* info,
                          const framework::CallbackInput&) {
  Context out = ctx;
  std::shared_ptr<span> s = spanOf(ctx);
  // Only a context without a stack gets a new one; nested starts push to the shared stack and
  // return an equal context.
  if (!s) {
    s = std::make_shared<span>();
    out = ctx.with_value(spanKey, s);
  }
  s->push({componentOf(info), nameOf(info), now_()});
  return out;
}

Context Handler::on_end(const Context& ctx, const framework::RunInfo* info,
                        const framework::CallbackOutput&) {
  finish(ctx, info, "finished", nullptr);
  return ctx;
}

Context Handler::on_error(const Context& ctx, const framework::RunInfo* info, const Error& err) {
  finish(ctx, info, "failed", &err);
  return ctx;
}

Context Handler::on_end_with_stream_output(const Context& ctx, const framework::RunInfo* info,
                                           framework::StreamCopy output) {
  output.messages.close();
  output.texts.close();
  // The stream is not read, so the duration logged runs up to the moment the output became
  // available, not to its end.
  finish(ctx, info, "stream ready", nullptr);
  return ctx;
}

Context Handler::on_start_with_stream_input(const Context& ctx, const framework::RunInfo*,
                                            framework::StreamCopy) {
  return ctx;
}

void Handler::finish(const Context& ctx, const framework::RunInfo* info, std::string_view status,
                     const Error* err) const {
  std::string component = componentOf(info);
  std::string name = nameOf(info);
  std::optional<TimePoint> started;
  // The entry is popped before the level is checked. If a suppressed line left its entry behind,
  // the next end of the chain would take it and report the wrong start.
  if (std::shared_ptr<span> s = spanOf(ctx)) {
    if (std::optional<spanEntry> e = s->pop()) {
      // Component and name come from the popped entry, so that they belong to the start time used
      // for the duration; the type still comes from info.
      component = std::move(e->component);
      name = std::move(e->name);
      started = e->at;
    }
  }
  // Computed after the pop, because the entry may have replaced the component.
  const logging::Level level = levelFor(component);
  if (!log_.enabled(ctx, level)) return;
  std::vector<logging::Attr> attrs{{"component", component}};
  if (!name.empty()) attrs.push_back({"name", name});
  if (std::string type = typeOf(info); !type.empty()) attrs.push_back({"type", std::move(type)});
  if (started) attrs.push_back({"dur", roundToMillis(now_() - *started)});
  if (err != nullptr) attrs.push_back({"err", *err});
  log_.log(ctx, level, obs::Prefix(ctx) + "component " + std::string(status), std::move(attrs));
}

std::shared_ptr<Handler> New(logging::Logger log) {
  return std::make_shared<Handler>(std::move(log));
}

}  // namespace tessarune::hook
