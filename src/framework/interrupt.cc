/*
 * Builds the errors that stop a run on an interrupt and reads them back. An interrupt takes its
 * address from the call's context and its id from that address, then travels as a typed error over
 * ErrInterrupt. composite_interrupt folds the errors of a nested run into one such error. On
 * resume, with_call_resume places a view in the context, from which get_interrupt_state answers
 * the call.
 */
#include "framework/interrupt.h"

#include "base/ids.h"
#include "base/text.h"

namespace tessarune::framework {

const Error ErrInterrupt("interrupt");

namespace {

const ContextKey<detail::CallResume> kCallResumeKey{"framework.call_resume"};

Error raise(detail::RaisedInterrupt r) {
  // The text is built first because the move below would empty r.id.
  std::string text = "interrupt " + r.id;
  return Error::typed(std::move(r), std::move(text), ErrInterrupt);
}

}  // namespace

std::string interrupt_id(const Address& address) {
  // A JSON array of [type, id] pairs: no two addresses share a text.
  json::Json segments = json::Json::array();
  for (const AddressSegment& s : address) segments.push_back({s.type, s.id});
  // 32 hex digits are 16 bytes of the hash, so an id is 36 characters long with its prefix.
  return "int_" + sha256_hex(json::encode(segments)).substr(0, 32);
}

Error stateful_interrupt(const Context& ctx, TypedValue info, TypedValue state) {
  Address address = address_of(ctx);
  // The id must be computed before address is moved into the record.
  std::string id = interrupt_id(address);
  return raise({.id = std::move(id),
                .address = std::move(address),
                .info = std::move(info),
                .state = std::move(state)});
}

Error interrupt(const Context& ctx, TypedValue info) {
  return stateful_interrupt(ctx, std::move(info), TypedValue());
}

Error composite_interrupt(const Context& ctx, TypedValue state, std::vector<Error> inner) {
  detail::RaisedInterrupt r{.address = address_of(ctx), .state = std::move(state), .composite = true};
  r.id = interrupt_id(r.address);
  // There is one slot for a nested run's state. A second one makes the whole composite return a
  // plain failure instead of an interrupt.
  auto take_run = [&](const json::Ordered& run) -> Result<void> {
    if (r.run) return failf("composite interrupt: more than one nested run");
    r.run = run;
    return ok();
  };
  for (const Error& e : inner) {
    if (const InterruptedRun* run = interrupted_run_of(e)) {
      if (auto took = take_run(run->state); !took) return took.error();
      r.leaves.insert(r.leaves.end(), run->interrupts.begin(), run->interrupts.end());
    } else if (const detail::RaisedInterrupt* raised = detail::raised_interrupt(e)) {
      // A simple interrupt becomes one leaf, while a composite hands over its leaves and not
      // itself, so the list stays flat: a simple A and a composite of B and C give A, B, C.
      if (!raised->composite) {
        r.leaves.push_back({raised->id, raised->address, raised->info});
        continue;
      }
      if (raised->run) {
        if (auto took = take_run(*raised->run); !took) return took.error();
      }
      r.leaves.insert(r.leaves.end(), raised->leaves.begin(), raised->leaves.end());
    }
  }
  return raise(std::move(r));
}

InterruptState get_interrupt_state(const Context& ctx) {
  const detail::CallResume* view = detail::call_resume(ctx);
  // A view can be present for a call that was not interrupted; it gets the same empty answer as no
  // view.
  if (view == nullptr || !view->was_interrupted) return {};
  return {.was_interrupted = true, .has_state = view->state.has_value(), .state = view->state};
}

Error interrupted_run_error(InterruptedRun run) {
  std::string text =
      fmt::format("agent {} stopped on {} interrupt(s)", text::quote(run.agent), run.interrupts.size());
  return Error::typed(std::move(run), std::move(text), ErrInterrupt);
}

// Null when err carries no InterruptedRun, which is how composite_interrupt tells a nested run
// from a raised interrupt.
const InterruptedRun* interrupted_run_of(const Error& err) {
  return as<InterruptedRun>(err);
}

namespace detail {

Context with_call_resume(const Context& ctx, CallResume view) {
  return ctx.with_value(kCallResumeKey, std::move(view));
}

// Null when no view was placed in the context, so callers test it before use.
const CallResume* call_resume(const Context& ctx) {
  return ctx.value(kCallResumeKey);
}

const RaisedInterrupt* raised_interrupt(const Error& err) {
  return as<RaisedInterrupt>(err);
}

}  // namespace detail
}  // namespace tessarune::framework
