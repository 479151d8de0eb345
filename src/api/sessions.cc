// The session routes that create, list, read and delete sessions, and the session summary they
// share with the routes that change a session.
#include "api/body.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tessarune::api {

namespace {

// The creation body; every key is optional.
struct creationBody {
  // An empty string stands for a key that was absent, unreadable or sent empty; v2CreateSession
  // treats these alike.
  std::string agentId;
  std::string projectId;
  std::string authorizationMode;
  // Matters only when the requested mode is ModeFull; with another mode, or with none, it has no
  // effect.
  bool authorizationConfirmed = false;
};

creationBody readCreation(const httpserver::Context& c) {
  creationBody b;
  // A body that does not decode is no error: what was not read stays empty.
  (void)readBody(c, "createSessionReq", [&](json::FieldReader& r) {
    r.get("agentId", b.agentId);
    r.get("projectId", b.projectId);
    r.get("authorizationMode", b.authorizationMode);
    r.get("authorizationConfirmed", b.authorizationConfirmed);
  });
  return b;
}

// Empty texts are left out, while approved and decidedAt are written each time, so a refusal shows
// as an explicit false and not as a missing key.
json::Ordered decisionView(const storage::ApprovalRecord& d) {
  json::Ordered v{{"interruptId", d.InterruptID}};
  json::put_nonempty(v, "toolName", d.ToolName);
  v["approved"] = d.Approved;
  json::put_nonempty(v, "reason", d.Reason);
  v["decidedAt"] = timeText(d.DecidedAt);
  json::put_nonempty(v, "requestedByAgent", d.RequestedByAgent);
  return v;
}

// A pending approval that cannot be read counts as none.
std::optional<storage::PendingApproval> pendingOrNone(storage::Session& s) {
  // The outer result tells whether the read worked, the inner optional whether an approval is
  // pending. v2GetSession does not go through this helper, because it answers a failed read as an
  // error.
  auto pending = s.PendingApproval();
  return pending ? *pending : std::nullopt;
}

}  // namespace

// Asks cfgFn_ again on each call and keeps no copy. Empty means there is no configuration source,
// no configuration, or no default in it, and callers have to cope with that.
std::string Server::defaultAgent() const {
  if (!cfgFn_) return "";
  const spec::ConfigPtr cfg = cfgFn_();
  return cfg ? cfg->DefaultAgent() : "";
}

// This read can write: a session without an agent gets the current default stored, so that a later
// change of the default does not move it. If the write fails, the default is still returned and
// the next call tries again. Without a default nothing is stored. Through metaOf, even listing the
// sessions can trigger the write.
std::string Server::activeAgentID(storage::Session& s) const {
  std::string id = s.AgentID();
  if (!id.empty()) return id;
  id = defaultAgent();
  if (id.empty()) return id;
  if (auto r = s.SetAgentID(id); !r)
    logger().warn("[api] persist the default root agent failed", {{"session", s.ID()}, {"err", r.error()}});
  return id;
}

// Nullopt covers both a server without a runtime and a session the runtime has no status for;
// stateWord turns either into "idle".
std::optional<run::SessionStatus> Server::statusOf(const Context& ctx, const std::string& session_id) const {
  return rt_ ? rt_->StatusOf(ctx, session_id) : std::nullopt;
}

std::string Server::stateWord(const std::optional<run::SessionStatus>& st) {
  if (st && st->Phase == run::TurnPhase::running) return "running";
  if (st && st->Phase == run::TurnPhase::waiting_approval) return "waiting_approval";
  return "idle";
}

std::string Server::stateOf(const Context& ctx, const std::shared_ptr<storage::Session>& s) const {
  return stateWord(statusOf(ctx, s->ID()));
}

// An empty string means either that there is no snapshot or that the session belongs to no
// project; the caller cannot tell which.
std::string Server::projectOf(const std::optional<projects::Snapshot>& snap, const std::string& session_id) {
  if (!snap) return "";
  const auto p = snap->ProjectOf(session_id);
  return p ? p->ID : "";
}

// Looks up the status itself. A caller that needs the status for further fields uses the other
// overload, so that the whole answer rests on one reading.
json::Ordered Server::metaOf(const Context& ctx, const std::shared_ptr<storage::Session>& s,
                             const std::optional<storage::PendingApproval>& pending,
                             const std::string& project_id) const {
  return metaOf(s, pending, project_id, statusOf(ctx, s->ID()));
}

// updatedAt is the start time from the runtime's status, or else the creation time: a session
// created at 10:00 whose status has a start of 10:30 shows 10:30, and without a status it shows
// 10:00. A rename or a change of mode therefore does not move it.
json::Ordered Server::metaOf(const std::shared_ptr<storage::Session>& s,
                             const std::optional<storage::PendingApproval>& pending,
                             const std::string& project_id,
                             const std::optional<run::SessionStatus>& st) const {
  const std::string created = timeText(s->CreatedAt());
  // One optional decides both hasPendingApproval and the presence of pendingApprovals, so the two
  // cannot disagree.
  const std::optional<json::Ordered> pendingViews = toPendingViews(pending);
  json::Ordered v{
      {"threadId", s->ID()},
      {"title", s->Meta().Title},
      {"createdAt", created},
      {"updatedAt", st && !st->StartedAt.is_zero() ? timeText(st->StartedAt) : created},
      {"messageCount", s->Len()},
      {"state", stateWord(st)},
      {"agentId", activeAgentID(*s)},
      {"hasPendingApproval", pendingViews.has_value()},
      {"projectId", project_id},
      {"authorizationMode", s->AuthorizationMode()},
      {"authorizationConfirmed", s->AuthorizationConfirmed()},
  };
  if (pendingViews) v["pendingApprovals"] = *pendingViews;
  return v;
}

// Called last by the routes that change a session, and builds the answer from the session as it
// stands after the change. An unreadable pending approval is shown as none, so it does not turn a
// finished change into an error.
void Server::answerDetail(httpserver::Context& c, const std::shared_ptr<storage::Session>& s) const {
  c.json(200, metaOf(c.ctx(), s, pendingOrNone(*s), projectOf(projectSnapshot(c.ctx()), s->ID())));
}

// Returns the trimmed id, which is the form to store. Both failures carry ErrAgentNotFound as
// their cause, so v2FailErr answers them with 400 and keeps the longer text.
Result<std::string> Server::resolveAgentID(std::string_view id) const {
  const std::string trimmed = trimInput(id);
  const spec::ConfigPtr cfg = cfgFn_ ? cfgFn_() : nullptr;
  if (!cfg)
    return fail(
        Error::with_cause(ErrAgentNotFound.message() + ": no configuration is available", ErrAgentNotFound));
  if (!cfg->Agents.contains(trimmed)) {
    return fail(Error::with_cause(
        ErrAgentNotFound.message() + ": " + text::quote(trimmed) + " is not declared", ErrAgentNotFound));
  }
  return trimmed;
}

// Whatever the request can be refused for is checked before Create, so a refusal leaves no session
// behind. After Create, a failed authorization write deletes the session again, while a failed
// project write is only logged.
void Server::v2CreateSession(httpserver::Context& c) {
  const Context& ctx = c.ctx();
  const creationBody body = readCreation(c);

  std::string agent = trimInput(body.agentId);
  // Only an id sent by the client is checked against the configuration. The default is taken as it
  // is and may be empty, in which case activeAgentID looks for one later.
  if (agent.empty()) {
    agent = defaultAgent();
  } else {
    auto resolved = resolveAgentID(agent);
    if (!resolved) return v2FailErr(c, resolved.error());
    agent = *resolved;
  }

  const std::string project = trimInput(body.projectId);
  if (!project.empty()) {
    // A snapshot exists only when projects_ is set, so passing this check is also what allows the
    // unguarded projects_->Attach further down.
    const auto snap = projectSnapshot(ctx);
    if (!snap)
      return v2Err(c, 503, "the project registry is not wired", "internal", "", "", false, std::nullopt);
    if (!snap->Get(project))
      return v2Err(c, 404, "no such project: " + project, "project_not_found", "", "", false, std::nullopt);
  }

  std::optional<contract::AuthorizationMode> mode;
  // An omitted mode stays nullopt, which differs from ModeDefault: nothing is written to the new
  // session for it.
  if (const std::string word = trimInput(body.authorizationMode); !word.empty()) {
    auto parsed = contract::ParseAuthorizationMode(word);
    if (!parsed) return v2Err(c, 400, parsed.error().message(), "invalid_body", "", "", false, std::nullopt);
    mode = *parsed;
  }
  // An empty optional does not compare equal to ModeFull, so a request without a mode passes.
  if (mode == contract::ModeFull && !body.authorizationConfirmed) {
    return v2Err(c, 409, "full authorization needs an explicit confirmation", "confirmation_required", "", "",
                 false, std::nullopt);
  }

  auto created = sm_->Create(ctx, agent);
  if (!created) return v2FailInternal(c, created.error());
  const std::shared_ptr<storage::Session> s = *created;

  if (mode) {
    // Starts as success, so a mode that needs no confirmation goes straight on to
    // SetAuthorizationMode.
    Result<void> written;
    // The confirmation is stored before the mode, so the session does not hold full mode
    // unconfirmed if the second write fails.
    if (*mode == contract::ModeFull && !s->AuthorizationConfirmed())
      written = s->SetAuthorizationConfirmed(true);
    if (written) written = s->SetAuthorizationMode(*mode);
    if (!written) {
      // The client is told the creation failed, so the session must not stay. If the cleanup fails
      // too, that is logged and the client still gets the first error.
      if (auto removed = sm_->Delete(ctx, s->ID()); !removed) {
        logger().warn("[api] the session cleanup failed after the authorization write",
                      {{"session", s->ID()}, {"err", removed.error()}});
      }
      return v2FailInternal(c, written.error());
    }
  }

  // Set only once Attach succeeds, so the operation log and the answer name the project the
  // session really has and not the one asked for.
  std::string attached;
  if (!project.empty()) {
    if (auto r = projects_->Attach(ctx, s->ID(), project); r) {
      attached = project;
    } else {
      logger().warn("[api] the project table write failed; the session has no project",
                    {{"session", s->ID()}, {"project", project}, {"err", r.error()}});
    }
  }

  recordOperation(ctx, s,
                  {.Kind = std::string(storage::OpSessionCreated),
                   .Actor = std::string(storage::ActorUser),
                   .AgentID = s->AgentID(),
                   .ProjectID = attached});
  // Mode full yields three operations in order: created, confirmed, changed. The default mode, or
  // none, yields just the first.
  if (mode && *mode != contract::ModeDefault) {
    if (*mode == contract::ModeFull) {
      recordOperation(ctx, s,
                      {.Kind = std::string(storage::OpSessionAuthorizationConfirmed),
                       .Actor = std::string(storage::ActorUser),
                       .Mode = std::string(contract::ModeFull)});
    }
    recordOperation(ctx, s,
                    {.Kind = std::string(storage::OpSessionAuthorizationChanged),
                     .Actor = std::string(storage::ActorUser),
                     .Mode = *mode});
  }
  // A session made a moment ago is reported without reading a pending approval, and its project
  // comes from attached, which saves another snapshot.
  c.json(201, metaOf(ctx, s, std::nullopt, attached));
}

void Server::v2ListSessions(httpserver::Context& c) {
  const Context& ctx = c.ctx();
  auto metas = sm_->List(ctx);
  if (!metas) return v2FailInternal(c, metas.error());
  // Taken once before the loop, so all items are matched against the same state of the project
  // table.
  const auto snap = projectSnapshot(ctx);
  json::Ordered items = json::Ordered::array();
  for (const storage::Meta& m : *metas) {
    auto s = sm_->Get(ctx, m.ID);
    // A session may vanish between List and Get; one that cannot be loaded is left out and does
    // not fail the whole list.
    if (!s) continue;
    json::Ordered meta = metaOf(ctx, *s, pendingOrNone(**s), projectOf(snap, (*s)->ID()));
    // The list keeps the hasPendingApproval flag but drops the details, which v2GetSession
    // delivers.
    meta.erase("pendingApprovals");
    items.push_back(std::move(meta));
  }
  c.json(200, json::Ordered{{"items", std::move(items)}});
}

void Server::v2GetSession(httpserver::Context& c) {
  const Context& ctx = c.ctx();
  auto s = session(ctx, c);
  if (!s) return v2FailErr(c, s.error());
  // Unlike in the list, a failed read is answered as 500 here and not shown as no approval.
  auto pending = (*s)->PendingApproval();
  if (!pending) return v2FailInternal(c, pending.error());
  // Read once and handed to metaOf, so state, updatedAt, runId and startedAt describe the same
  // moment.
  const auto st = statusOf(ctx, (*s)->ID());
  json::Ordered v = metaOf(*s, *pending, projectOf(projectSnapshot(ctx), (*s)->ID()), st);
  if (st) {
    json::put_nonempty(v, "runId", st->RunID);
    if (!st->StartedAt.is_zero()) v["startedAt"] = timeText(st->StartedAt);
    if (st->LastError) {
      v["lastError"] = json::Ordered{
          {"code", "internal"}, {"message", st->LastError->message()}, {"at", timeText(Time::now())}};
    }
  }
  // The key is absent, not an empty array, when nothing has been decided yet.
  if (const auto decisions = (*s)->Decisions(); !decisions.empty()) {
    json::Ordered list = json::Ordered::array();
    for (const storage::ApprovalRecord& d : decisions) list.push_back(decisionView(d));
    v["decisions"] = std::move(list);
  }
  c.json(200, v);
}

// The order matters: the runtime is cleaned up while the session still exists, then the session is
// deleted, and only then is the project entry removed. If Delete fails, the project table is
// untouched.
void Server::v2DeleteSession(httpserver::Context& c) {
  const Context& ctx = c.ctx();
  auto s = session(ctx, c);
  if (!s) return v2FailErr(c, s.error());
  // Copied up front because the later steps, the log and the answer need the id after the session
  // is deleted.
  const std::string id = (*s)->ID();
  if (rt_) (void)rt_->Cleanup(ctx, id);
  if (auto r = sm_->Delete(ctx, id); !r) return v2FailInternal(c, r.error());
  if (projects_) {
    // The session is already gone at this point, so a failure here is logged and the answer stays
    // 200.
    if (auto r = projects_->Detach(ctx, id); !r) {
      logger().warn("[api] the project table write failed; the session id is still listed",
                    {{"session", id}, {"err", r.error()}});
    }
  }
  c.json(200, json::Ordered{{"threadId", id}, {"deleted", true}});
}

}  // namespace tessarune::api
