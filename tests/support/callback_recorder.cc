/*
 * Keeps one recorder per component for the whole process and turns its callbacks into text lines,
 * which a test collects with take(). One lock guards the table of recorders, another each
 * recorder's lines.
 */
#include "support/callback_recorder.h"

#include <map>
#include <memory>

namespace tessarune::testing {

CallbackRecorder& CallbackRecorder::of(const std::string& component) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<CallbackRecorder>> recorders;
  std::lock_guard lock(mu);
  auto& r = recorders[component];
  if (!r) {
    r = std::make_shared<CallbackRecorder>(component);
    // Runs under the lock and only on creation; a second registration would record each event
    // twice.
    framework::append_global_callback_handlers({r});
  }
  return *r;
}

std::vector<std::string> CallbackRecorder::take() {
  std::lock_guard lock(mu_);
  // Leaves an empty list, so the next take() returns only newer lines.
  return std::exchange(seen_, {});
}

bool CallbackRecorder::needed(const Context&, const framework::RunInfo* info, framework::Timing) const {
  // Turns down a null info, which the handlers below dereference unchecked.
  return info && info->component == component_;
}

Context CallbackRecorder::on_start(const Context& ctx, const framework::RunInfo* info,
                                   const framework::CallbackInput& in) {
  std::string line = "start " + info->name + "/" + info->type;
  if (!in.text.empty()) line += " " + std::string(in.text);
  add(std::move(line));
  return ctx;
}

Context CallbackRecorder::on_end(const Context& ctx, const framework::RunInfo* info,
                                 const framework::CallbackOutput&) {
  add("end " + info->name);
  return ctx;
}

Context CallbackRecorder::on_error(const Context& ctx, const framework::RunInfo* info, const Error& err) {
  add("error " + info->name + " " + err.message());
  return ctx;
}

void CallbackRecorder::add(std::string line) {
  std::lock_guard lock(mu_);
  seen_.push_back(std::move(line));
}

}  // namespace tessarune::testing
