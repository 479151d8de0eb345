// JSON forms of the storage records: run-ledger and operation-log rows, approval decisions and
// session listings.
#include "base/json_record.h"
#include "storage/records.h"

namespace tessarune::storage {
namespace {

using json::OrderedFieldReader;
using json::put_nonempty;
using json::put_time;

}  // namespace

// Keys appear in the order they are assigned here. Fields assigned directly are written whatever
// their value, so an epoch of 0 still shows.
Result<json::Ordered> to_json(const Run& r) {
  json::Ordered o = json::Ordered::object();
  o["run_id"] = r.RunID;
  o["session_id"] = r.SessionID;
  // Kind and state are the two steps that can fail; TRY then returns the error and the half-built
  // object is dropped.
  o["kind"] = TRY(contract::turn_kind_word(r.Kind));
  o["state"] = TRY(run_state_word(r.State));
  o["epoch"] = r.Epoch;
  put_nonempty(o, "owner", r.Owner);
  put_nonempty(o, "parent_run_id", r.ParentRunID);
  put_time(o, "started_at", r.StartedAt);
  put_time(o, "updated_at", r.UpdatedAt);
  // Written for an open run too, as the zero time, so tell whether a run has ended from its state,
  // not from the presence of this key.
  put_time(o, "ended_at", r.EndedAt);
  put_nonempty(o, "error_code", r.ErrorCode);
  put_nonempty(o, "error_message", r.ErrorMessage);
  put_nonempty(o, "mcp_servers", r.MCPServers);
  put_nonempty(o, "authorization_mode", r.AuthorizationMode);
  put_nonempty(o, "tree_fingerprint", r.TreeFingerprint);
  return o;
}

// The key names must stay in step with those to_json writes. Values go straight into r with no
// copy kept for rollback, so do not rely on r after a failure.
Result<void> read_json(const json::Ordered& v, Run& r) {
  return json::read_fields(v, "Run", [&](OrderedFieldReader& f) {
    f.get("run_id", r.RunID);
    f.get("session_id", r.SessionID);
    f.with("kind", [&](const json::Ordered& k) { return contract::read_json(k, r.Kind); });
    // The enum is stored as a word, so it needs its own reader; the type of r.State selects the
    // overload that looks the word up in the state table.
    f.with("state", [&](const json::Ordered& s) { return read_json(s, r.State); });
    f.get("epoch", r.Epoch);
    f.get("owner", r.Owner);
    f.get("parent_run_id", r.ParentRunID);
    f.get("started_at", r.StartedAt);
    f.get("updated_at", r.UpdatedAt);
    f.get("ended_at", r.EndedAt);
    f.get("error_code", r.ErrorCode);
    f.get("error_message", r.ErrorMessage);
    f.get("mcp_servers", r.MCPServers);
    f.get("authorization_mode", r.AuthorizationMode);
    f.get("tree_fingerprint", r.TreeFingerprint);
  });
}

// Returns a plain object rather than a Result because kind, actor, turn kind and state are already
// strings here, copied without checking them against a word table.
json::Ordered to_json(const Operation& op) {
  json::Ordered o = json::Ordered::object();
  o["seq"] = op.Seq;
  put_time(o, "at", op.At);
  o["kind"] = op.Kind;
  o["actor"] = op.Actor;
  put_nonempty(o, "run_id", op.RunID);
  put_nonempty(o, "turn_kind", op.TurnKind);
  put_nonempty(o, "interrupt_id", op.InterruptID);
  put_nonempty(o, "tool_name", op.ToolName);
  // Tests whether a decision exists, not what it was: a refusal is written as false, and the key
  // is left out only when there is no decision.
  if (op.Approved) o["approved"] = *op.Approved;
  put_nonempty(o, "agent_id", op.AgentID);
  put_nonempty(o, "project_id", op.ProjectID);
  put_nonempty(o, "mode", op.Mode);
  put_nonempty(o, "title", op.Title);
  put_nonempty(o, "path", op.Path);
  put_nonempty(o, "name", op.Name);
  put_nonempty(o, "size", op.Size);
  put_nonempty(o, "state", op.State);
  return o;
}

Result<void> read_json(const json::Ordered& v, Operation& op) {
  return json::read_fields(v, "Operation", [&](OrderedFieldReader& f) {
    f.get("seq", op.Seq);
    f.get("at", op.At);
    f.get("kind", op.Kind);
    f.get("actor", op.Actor);
    f.get("run_id", op.RunID);
    f.get("turn_kind", op.TurnKind);
    f.get("interrupt_id", op.InterruptID);
    f.get("tool_name", op.ToolName);
    // Passes the optional itself, not a bool, so that a row without a decision can stay distinct
    // from a refusal.
    f.get("approved", op.Approved);
    f.get("agent_id", op.AgentID);
    f.get("project_id", op.ProjectID);
    f.get("mode", op.Mode);
    f.get("title", op.Title);
    f.get("path", op.Path);
    f.get("name", op.Name);
    f.get("size", op.Size);
    // Read as free text, so unlike a run's state an unfamiliar word is not rejected here.
    f.get("state", op.State);
  });
}

json::Ordered to_json(const ApprovalRecord& a) {
  json::Ordered o = json::Ordered::object();
  o["interrupt_id"] = a.InterruptID;
  put_nonempty(o, "tool_name", a.ToolName);
  // A plain bool, since each record is a decision; assigned directly so that a refusal appears as
  // false.
  o["approved"] = a.Approved;
  put_nonempty(o, "reason", a.Reason);
  put_time(o, "decided_at", a.DecidedAt);
  put_nonempty(o, "requested_by_agent", a.RequestedByAgent);
  return o;
}

Result<void> read_json(const json::Ordered& v, ApprovalRecord& a) {
  return json::read_fields(v, "ApprovalRecord", [&](OrderedFieldReader& f) {
    f.get("interrupt_id", a.InterruptID);
    f.get("tool_name", a.ToolName);
    f.get("approved", a.Approved);
    f.get("reason", a.Reason);
    f.get("decided_at", a.DecidedAt);
    f.get("requested_by_agent", a.RequestedByAgent);
  });
}

json::Ordered to_json(const Meta& m) {
  json::Ordered o = json::Ordered::object();
  o["id"] = m.ID;
  // Title and message count are assigned directly, so an untitled, empty session still lists
  // "title" as "" and "message_count" as 0.
  o["title"] = m.Title;
  put_time(o, "created_at", m.CreatedAt);
  put_time(o, "updated_at", m.UpdatedAt);
  o["message_count"] = m.MessageCount;
  return o;
}

Result<void> read_json(const json::Ordered& v, Meta& m) {
  return json::read_fields(v, "Meta", [&](OrderedFieldReader& f) {
    f.get("id", m.ID);
    f.get("title", m.Title);
    f.get("created_at", m.CreatedAt);
    f.get("updated_at", m.UpdatedAt);
    f.get("message_count", m.MessageCount);
  });
}

}  // namespace tessarune::storage
