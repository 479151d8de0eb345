/*
 * Defines the error values the runtime's callers test for, wrappers that tag a cause with one of
 * them, the JSON form of an approval decision, and the defaults laid over a configuration. New
 * passes the raw configuration through withDefaults before it constructs a Runtime, so the
 * runtime's members read settings already filled in.
 */
#include "run/run.h"

#include <unistd.h>

#include <climits>

#include <fmt/format.h>

#include "base/json_record.h"

namespace tessarune::run {

const Error ErrSessionBusy("session is busy");
const Error ErrTurnSuperseded("turn superseded");
const Error ErrTurnStartTimeout("turn start timeout");
const Error ErrNoPendingInterrupt("no pending interrupt");
const Error ErrNoCheckpoint("no checkpoint to resume");
const Error ErrAgentUnavailable("the agent is not available");
const Error ErrInterrupted("interrupted");
const Error ErrNothingToCompact("there is nothing worth compacting yet");
const Error ErrToolsNotReady("the tools of the approved calls are not ready");
const Error ErrStorageFailed("the session store could not write");

Error agentUnavailable(const Error& cause) {
  // The cause comes first, so cause() unwraps to it.
  return Error::join(cause.message(), {cause, ErrAgentUnavailable});
}

Error storageFailed(const Error& cause) {
  return Error::join(cause.message(), {cause, ErrStorageFailed});
}

std::string String(TurnPhase p) {
  switch (p) {
    case TurnPhase::idle:
      return "idle";
    case TurnPhase::running:
      return "running";
    case TurnPhase::waiting_approval:
      return "waiting_approval";
    case TurnPhase::stopped:
      return "stopped";
  }
  // Reached only by a value outside the four enumerators. The switch has no default, so a compiler
  // can warn when a new phase lacks a case.
  return "unknown";
}

json::Ordered to_json(const ApprovalDecision& d) {
  json::Ordered o{{"interruptId", d.InterruptID}, {"approved", d.Approved}};
  json::put_nonempty(o, "reason", d.Reason);
  return o;
}

Result<void> read_json(const json::Ordered& v, ApprovalDecision& d) {
  return json::read_fields(v, "ApprovalDecision", [&](json::OrderedFieldReader& r) {
    r.get("interruptId", d.InterruptID);
    r.get("approved", d.Approved);
    r.get("reason", d.Reason);
  });
}

std::string defaultInstanceID() {
  char host[HOST_NAME_MAX + 1] = {};
  std::string name;
  // The length leaves out the last byte of the zeroed buffer, so a truncated name still ends in a
  // null.
  if (gethostname(host, sizeof host - 1) == 0) name = host;
  if (name.empty()) name = "unknown";
  return fmt::format("{}:{}", name, getpid());
}

Config withDefaults(Config cfg) {
  // Negative counts as unset too: -5 s becomes 60 s, while 1 ms is kept.
  if (cfg.StartTimeout <= Duration::zero()) cfg.StartTimeout = kDefaultStartTimeout;
  if (cfg.IdleLoopTTL <= Duration::zero()) cfg.IdleLoopTTL = kDefaultIdleLoopTTL;
  if (cfg.InstanceID.empty()) cfg.InstanceID = defaultInstanceID();
  return cfg;
}

}  // namespace tessarune::run
