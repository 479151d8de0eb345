// The session routes that change one session: its title, its agent and its authorization mode.
#include "api/body.h"
#include "api/server.h"
#include "base/text.h"

namespace tessarune::api {

namespace {

// Counted in code points and not in bytes, so a cut does not split a multi-byte character.
constexpr size_t kTitleRunes = 120;

// Trimmed, then cut to its first 120 code points.
std::string trimTitle(std::string_view title) {
  const std::string t = trimInput(title);
  // pos is a byte offset that moves on by the size of each decoded code point. For 200 two-byte
  // letters it stops at 240 after 120 rounds, and the first 240 of 400 bytes are kept; a shorter
  // title ends the loop at t.size() and stays whole.
  size_t pos = 0;
  for (size_t n = 0; n < kTitleRunes && pos < t.size(); ++n) pos += text::decode_rune(t, pos).size;
  return t.substr(0, pos);
}

// Fills only what the user's operations have in common; the caller adds the Title, AgentID or Mode
// that belongs to the kind.
storage::Operation userOperation(std::string_view kind) {
  return {.Kind = std::string(kind), .Actor = std::string(storage::ActorUser)};
}

}  // namespace

// Nullopt means the agent may be switched. Both refusals carry ErrSessionNotIdle, which v2FailErr
// answers as a retryable 409. The stored approval is asked as well as the runtime, since without a
// runtime or a status it alone can show that the session is busy.
std::optional<Error> Server::ensureAgentIdle(const Context& ctx,
                                             const std::shared_ptr<storage::Session>& s) const {
  auto busy = [](std::string_view why) {
    return Error::with_cause(ErrSessionNotIdle.message() + ": " + std::string(why), ErrSessionNotIdle);
  };
  // An unreadable pending approval leaves the decision to the runtime's phase.
  if (auto pending = s->PendingApproval(); pending && *pending && !(*pending)->Interrupts.empty())
    return busy("an approval is pending");
  const auto st = statusOf(ctx, s->ID());
  if (st && (st->Phase == run::TurnPhase::running || st->Phase == run::TurnPhase::waiting_approval))
    return busy("the run is still in progress");
  return std::nullopt;
}

// The title is written first and the operation recorded afterwards, so the log does not list a
// rename that failed.
void Server::v2RenameSession(httpserver::Context& c) {
  auto s = session(c.ctx(), c);
  if (!s) return v2FailErr(c, s.error());
  std::string title;
  if (!readBody(c, "renameReq", [&](json::FieldReader& r) { r.get("title", title); }))
    return v2Err(c, 400, "invalid body", "invalid_body", "", "", false, std::nullopt);
  title = trimTitle(title);
  // Catches a missing key as well as a title made only of white space, since both are empty after
  // trimTitle.
  if (title.empty())
    return v2Err(c, 400, "title must not be empty", "invalid_body", "", "", false, std::nullopt);
  if (auto r = (*s)->SetTitle(title); !r) return v2FailInternal(c, r.error());
  storage::Operation op = userOperation(storage::OpSessionRenamed);
  op.Title = title;
  recordOperation(c.ctx(), *s, op);
  answerDetail(c, *s);
}

// The agent id is checked before the session's state, so an undeclared agent is answered with 400
// even while a run is in progress.
void Server::v2SwitchAgent(httpserver::Context& c) {
  auto s = session(c.ctx(), c);
  if (!s) return v2FailErr(c, s.error());
  std::string agent;
  if (!readBody(c, "switchAgentReq", [&](json::FieldReader& r) { r.get("agentId", agent); }))
    return v2Err(c, 400, "invalid body", "invalid_body", "", "", false, std::nullopt);
  // Checked ahead of resolveAgentID, which would report an empty id as agent_not_found and not as
  // an invalid body.
  if (trimInput(agent).empty())
    return v2Err(c, 400, "agentId must not be empty", "invalid_body", "", "", false, std::nullopt);
  auto resolved = resolveAgentID(agent);
  if (!resolved) return v2FailErr(c, resolved.error());
  if (const auto busy = ensureAgentIdle(c.ctx(), *s)) return v2FailErr(c, *busy);
  if (auto r = (*s)->SetAgentID(*resolved); !r) return v2FailInternal(c, r.error());
  storage::Operation op = userOperation(storage::OpSessionAgentChanged);
  op.AgentID = *resolved;
  recordOperation(c.ctx(), *s, op);
  answerDetail(c, *s);
}

// The confirmation is kept on the session apart from the mode, so once it is stored, a later
// switch to full needs no confirm flag.
void Server::v2SetAuthorization(httpserver::Context& c) {
  auto s = session(c.ctx(), c);
  if (!s) return v2FailErr(c, s.error());
  std::string word;
  bool confirm = false;
  if (!readBody(c, "authorizationReq", [&](json::FieldReader& r) {
        r.get("mode", word);
        r.get("confirm", confirm);
      })) {
    return v2Err(c, 400, "invalid body", "invalid_body", "", "", false, std::nullopt);
  }
  auto mode = contract::ParseAuthorizationMode(word);
  if (!mode) return v2Err(c, 400, mode.error().message(), "invalid_body", "", "", false, std::nullopt);
  const bool full = *mode == contract::ModeFull;
  const bool confirmed = (*s)->AuthorizationConfirmed();
  // For full mode on an unconfirmed session, confirm=false ends here with 409 and nothing written,
  // while confirm=true goes on to store the confirmation and then the mode. On a confirmed session
  // the flag makes no difference.
  if (full && !confirmed && !confirm) {
    return v2Err(c, 409, "full authorization needs an explicit confirmation", "confirmation_required", "", "",
                 false, std::nullopt);
  }
  // Written and recorded before the mode. If the mode write then fails, the confirmation stays,
  // and a second attempt passes without the flag.
  if (full && confirm && !confirmed) {
    if (auto r = (*s)->SetAuthorizationConfirmed(true); !r) return v2FailInternal(c, r.error());
    storage::Operation op = userOperation(storage::OpSessionAuthorizationConfirmed);
    op.Mode = std::string(contract::ModeFull);
    recordOperation(c.ctx(), *s, op);
  }
  if (auto r = (*s)->SetAuthorizationMode(*mode); !r) return v2FailInternal(c, r.error());
  // Recorded after each successful write, even when the new mode equals the old one, as the two
  // are not compared.
  storage::Operation op = userOperation(storage::OpSessionAuthorizationChanged);
  op.Mode = *mode;
  recordOperation(c.ctx(), *s, op);
  answerDetail(c, *s);
}

}  // namespace tessarune::api
