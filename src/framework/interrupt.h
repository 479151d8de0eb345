// Interrupts: a tool call that must stop the run (an approval to ask for) returns an interrupt as
// its error. The agent lets every other call of the reply finish, keeps each interrupted call with
// its info and state, and ends the run interrupted; the run is resumed later from that state, and
// only the interrupted calls run again, learning from their context that they were interrupted,
// with which state, and whether the resume brought data for them.
//
// An interrupt's id is a pure function of the address of the call that raised it, so a call that
// interrupts again on resume keeps its id, and ids differ across parallel calls and nested agents.
// A tool that runs an agent of its own (task, a skill fork) turns that run's interrupts into one
// composite interrupt: its caller keeps the call and reports the nested leaves, so the root reports
// every leaf with its full address and resumes them all.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "framework/address.h"
#include "framework/typed_value.h"

namespace tessarune::framework {

extern const Error ErrInterrupt;  // "interrupt"

// True when err, or an error it wraps, is an interrupt.
inline bool is_interrupt(const Error& err) {
  return is(err, ErrInterrupt);
}

// One interrupt as the run reports it.
struct InterruptContext {
  std::string id;
  Address address;  // of the call that raised it, from the root down
  TypedValue info;  // what the interrupt asks (an approval's ApprovalInfo)
};

// "int_" and the hexadecimal of the first 16 bytes of the SHA-256 of the address.
std::string interrupt_id(const Address& address);

// Raised inside a tool call and returned as its error. state comes back to the call on resume.
Error stateful_interrupt(const Context& ctx, TypedValue info, TypedValue state);
Error interrupt(const Context& ctx, TypedValue info);
// For a tool whose nested run ended interrupted: inner are that run's errors (an interrupted run's
// error, or interrupts the tool collected). state comes back to the call on resume, the nested run's
// state with it.
Error composite_interrupt(const Context& ctx, TypedValue state, std::vector<Error> inner);

// What a call learns on resume. Outside a resumed call: not interrupted, no state.
struct InterruptState {
  bool was_interrupted = false;
  bool has_state = false;
  TypedValue state;
};
InterruptState get_interrupt_state(const Context& ctx);

// Interrupt id -> the data its resume brings.
using ResumeTargets = std::map<std::string, TypedValue>;

namespace detail {
// The resume view of one tool call, carried in the call's context.
struct CallResume {
  bool was_interrupted = false;
  std::string id;  // the interrupt this call raised before
  TypedValue state;
  std::optional<json::Ordered> run;  // the nested run of a composite interrupt
  std::shared_ptr<const ResumeTargets> targets;
};
Context with_call_resume(const Context& ctx, CallResume view);
const CallResume* call_resume(const Context& ctx);
}  // namespace detail

template <class T>
struct ResumeContext {
  bool is_target = false;  // the resume names this call's interrupt
  bool has_data = false;   // and brought a T for it
  T data{};
};

template <class T>
ResumeContext<T> get_resume_context(const Context& ctx) {
  ResumeContext<T> rc;
  const detail::CallResume* view = detail::call_resume(ctx);
  if (view == nullptr || !view->was_interrupted || !view->targets) return rc;
  auto it = view->targets->find(view->id);
  if (it == view->targets->end()) return rc;
  rc.is_target = true;
  if (const T* data = it->second.get<T>()) {
    rc.has_data = true;
    rc.data = *data;
  }
  return rc;
}

// An agent run that ended on interrupts: its leaf interrupts and the state it resumes from. The
// run's error carries it (and `is` ErrInterrupt).
struct InterruptedRun {
  std::string agent;
  std::vector<InterruptContext> interrupts;
  json::Ordered state;
};
Error interrupted_run_error(InterruptedRun run);
const InterruptedRun* interrupted_run_of(const Error& err);

namespace detail {
// What an interrupt error carries.
struct RaisedInterrupt {
  std::string id;
  Address address;
  TypedValue info, state;
  bool composite = false;
  std::vector<InterruptContext> leaves;  // of a composite
  std::optional<json::Ordered> run;      // of a composite over a nested run
};
const RaisedInterrupt* raised_interrupt(const Error& err);
}  // namespace detail

}  // namespace tessarune::framework
