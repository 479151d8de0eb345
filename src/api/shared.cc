// The functions the route handlers share: the session lookup, the operation log, the project
// table, and the error answers.
#include "api/server.h"
#include "base/text.h"
#include "run/run.h"

namespace tessarune::api {

json::Ordered to_json(const projectScope& s) {
  return json::Ordered{{"projectId", s.projectId}, {"name", s.name}, {"root", s.root}};
}

// Takes the id from the route's path parameter and answers nothing itself. Handlers pass the error
// to v2FailErr, which turns ErrSessionNotFound into a 404.
Result<std::shared_ptr<storage::Session>> Server::session(const Context& ctx,
                                                          const httpserver::Context& c) const {
  return sm_->Get(ctx, c.param("id"));
}

// Runs after the change it describes has been made, so a failed append is logged and does not fail
// the request. Without a session or an operation log it does nothing.
void Server::recordOperation(const Context& ctx, const std::shared_ptr<storage::Session>& s,
                             const storage::Operation& op) const {
  if (!s) return;
  const auto log = s->Operations();
  if (!log) return;
  if (auto r = log->Append(ctx, op); !r)
    logger().warn("[api] failed to record the operation",
                  {{"session", s->ID()}, {"kind", op.Kind}, {"err", r.error()}});
}

// Nullopt means either that no registry is set or that reading it failed; only the second is
// logged. Callers must handle it, as projectOf does by returning an empty id.
std::optional<projects::Snapshot> Server::projectSnapshot(const Context& ctx) const {
  if (!projects_) return std::nullopt;
  auto snap = projects_->Snapshot(ctx);
  if (!snap) {
    logger().warn("[api] read the project table failed", {{"err", snap.error()}});
    return std::nullopt;
  }
  return std::move(*snap);
}

// Gives nullopt when the configured id is blank, when there is no snapshot, or when the table does
// not list the id. The fields come from the snapshot, so a renamed project shows its new name with
// the next one.
std::optional<projectScope> Server::projectScopeOf(const std::optional<projects::Snapshot>& snap) const {
  const std::string id(text::trim_space(scopeProjectID_));
  if (id.empty() || !snap) return std::nullopt;
  const auto p = snap->Get(id);
  if (!p) return std::nullopt;
  return projectScope{p->ID, p->Name, p->Root};
}

void Server::v2Err(httpserver::Context& c, int status, std::string message, std::string code,
                   std::string kind, std::string hint, bool retryable, std::optional<Error> cause) const {
  // Only server errors are logged; refusals caused by the request are not. The log entry has to
  // come before body is built, because the moves below empty message and code.
  if (status >= 500) {
    // With message "internal error" and a cause reading "disk full", the logged detail is
    // "internal error: disk full".
    const std::string detail = cause ? message + ": " + cause->message() : message;
    logger().error("[api] request failed", {{"method", c.method().empty() ? "GET" : c.method()},
                                            {"uri", c.uri()},
                                            {"status", status},
                                            {"code", code},
                                            {"detail", detail}});
  }
  const errBody body{std::move(message), std::move(code), std::move(kind),
                     std::move(hint),    retryable,       std::move(cause)};
  c.json(status, body.to_json());
}

namespace {

struct TableRow {
  // Points at the error object itself, because is() matches by identity and not by text.
  const Error* value;
  const Error* also = nullptr;  // a second value answered the same way
  int status;
  // When set, it replaces the error's own text, so any detail wrapped around the error does not
  // reach the client as the message.
  std::string_view fixed_message;  // empty: the error's full text
  std::string_view code;
  // Passed on to the client; set for states that can pass by themselves, such as a busy session.
  bool retryable;
};

// First match wins, by identity anywhere in the error's chain.
const TableRow kErrorTable[] = {
    {&ErrEmptyMessage, nullptr, 400, "", "empty_message", false},
    {&ErrCommandNotRunnable, nullptr, 400, "", "command_not_runnable", false},
    {&ErrInterruptMismatch, nullptr, 409, "", "interrupt_mismatch", false},
    {&ErrAgentNotFound, nullptr, 400, "", "agent_not_found", false},
    {&ErrInvalidAttachment, nullptr, 400, "", "invalid_body", false},
    {&ErrSessionNotIdle, &run::ErrSessionBusy, 409, "", "session_busy", true},
    {&storage::ErrSessionNotFound, nullptr, 404, "session not found", "thread_not_found", false},
    {&run::ErrNoPendingInterrupt, nullptr, 409, "no pending approval", "no_pending_interrupt", false},
    {&run::ErrNoCheckpoint, nullptr, 409,
     "this approval can no longer be resumed: its checkpoint is gone. Send a new message to continue.",
     "no_checkpoint", false},
    {&run::ErrAgentUnavailable, nullptr, 422, "", "agent_unavailable", false},
    {&run::ErrTurnStartTimeout, nullptr, 409, "", "turn_start_timeout", true},
    {&run::ErrTurnSuperseded, nullptr, 409, "", "turn_superseded", true},
    {&run::ErrToolsNotReady, nullptr, 409, "", "tools_not_ready", true},
};

}  // namespace

// Turns an error into an answer through kErrorTable. The refusal from ensureAgentIdle has
// ErrSessionNotIdle in its chain, so it becomes 409 session_busy, retryable, with its full text.
// An error that matches no row is treated as internal, so a new kind of refusal needs a row here
// or it is answered with 500.
void Server::v2FailErr(httpserver::Context& c, const Error& err) const {
  for (const TableRow& row : kErrorTable) {
    // The null check on also must come first, since rows with a single error leave it null.
    if (!is(err, *row.value) && !(row.also && is(err, *row.also))) continue;
    std::string message = row.fixed_message.empty() ? err.message() : std::string(row.fixed_message);
    return v2Err(c, row.status, std::move(message), std::string(row.code), "", "", row.retryable,
                 std::nullopt);
  }
  v2FailInternal(c, err);
}

// The message stays generic; the cause is handed to v2Err, which writes it to the log.
void Server::v2FailInternal(httpserver::Context& c, const Error& cause) const {
  v2Err(c, 500, "internal error", "internal", "", "", false, cause);
}

}  // namespace tessarune::api
