// The session activity routes over the records a session keeps: its run rows and its operation
// log.
#include <charconv>

#include "api/body.h"
#include "api/server.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tessarune::api {

namespace {

// The first four members are always present and the rest depend on the kind of operation.
json::Ordered operationView(const storage::Operation& op) {
  json::Ordered v{{"seq", op.Seq}, {"at", timeText(op.At)}, {"kind", op.Kind}, {"actor", op.Actor}};
  json::put_nonempty(v, "runId", op.RunID);
  json::put_nonempty(v, "turnKind", op.TurnKind);
  json::put_nonempty(v, "interruptId", op.InterruptID);
  json::put_nonempty(v, "toolName", op.ToolName);
  // Tests whether a decision was recorded, not what it was, so a refusal is written as false
  // instead of being dropped.
  if (op.Approved) v["approved"] = *op.Approved;
  json::put_nonempty(v, "agentId", op.AgentID);
  json::put_nonempty(v, "projectId", op.ProjectID);
  json::put_nonempty(v, "mode", op.Mode);
  json::put_nonempty(v, "title", op.Title);
  json::put_nonempty(v, "path", op.Path);
  json::put_nonempty(v, "name", op.Name);
  json::put_nonempty(v, "size", op.Size);
  json::put_nonempty(v, "state", op.State);
  return v;
}

// Digits only, within 64 bits.
std::optional<uint64_t> parseSeq(std::string_view s) {
  uint64_t n = 0;
  // from_chars takes no leading blank or sign for an unsigned number, and text without digits is
  // an error. It stops at the first other character, hence the check on end: "12" gives 12, while
  // "12a", "-1" and "18446744073709551616" (2 to the 64th) give nothing.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

void Server::v2SessionRuns(httpserver::Context& c) {
  const Context& ctx = c.ctx();
  auto s = session(ctx, c);
  if (!s) return v2FailErr(c, s.error());
  // The rows and the active run id come from one scan, so the reply describes a single snapshot.
  auto snap = rt_->ScanRuns(ctx, (*s)->ID());
  if (!snap) return v2FailInternal(c, snap.error());
  json::Ordered items = json::Ordered::array();
  for (const storage::Run& r : snap->Runs) items.push_back(toRunView(r));
  json::Ordered out{{"items", std::move(items)}};
  json::put_nonempty(out, "activeRunId", snap->ActiveRunID);
  c.json(200, out);
}

void Server::v2SessionRun(httpserver::Context& c) {
  const Context& ctx = c.ctx();
  auto s = session(ctx, c);
  if (!s) return v2FailErr(c, s.error());
  const std::string id = trimInput(c.param("runId"));
  if (id.empty()) return v2Err(c, 400, "runId is required", "invalid_body", "", "", false, std::nullopt);
  auto snap = rt_->ScanRuns(ctx, (*s)->ID());
  if (!snap) return v2FailInternal(c, snap.error());
  // Only this session's rows are searched, so the id of a run in another session gets a 404.
  for (const storage::Run& r : snap->Runs) {
    if (r.RunID == id) return c.json(200, toRunView(r));
  }
  v2Err(c, 404, "run not found", "thread_not_found", "", "", false, std::nullopt);
}

void Server::v2Operations(httpserver::Context& c) {
  auto s = session(c.ctx(), c);
  if (!s) return v2FailErr(c, s.error());
  std::vector<storage::Operation> rows;
  // A session without an operation log is answered with an empty list, not an error.
  if (const auto log = (*s)->Operations()) {
    // Not the request's context: a client that leaves must not turn a read into a failure.
    auto listed = log->List(Context());
    if (!listed) return v2FailInternal(c, listed.error());
    rows = std::move(*listed);
  }
  // Zero stands for no lower bound given. The comparison below is strict, so a client passes the
  // last seq it holds and gets only later rows.
  uint64_t after = 0;
  if (const std::string text = trimInput(c.query("after")); !text.empty()) {
    const auto n = parseSeq(text);
    if (!n)
      return v2Err(c, 400, "after must be a sequence number", "invalid_body", "", "", false, std::nullopt);
    after = *n;
  }
  // Zero means no limit, whether it is the default or sent by the client.
  int64_t limit = 0;
  if (const std::string text = trimInput(c.query("limit")); !text.empty()) {
    const auto n = text::parse_decimal(text);
    if (!n || *n < 0)
      return v2Err(c, 400, "limit must be a non-negative number", "invalid_body", "", "", false,
                   std::nullopt);
    limit = *n;
  }
  // These point into rows, which must stay unchanged until the views are built.
  std::vector<const storage::Operation*> kept;
  for (const storage::Operation& op : rows) {
    if (op.Seq > after) kept.push_back(&op);
  }
  const auto total = static_cast<int64_t>(kept.size());
  // A limit keeps the end of the list, while total counts the rows before that cut. With seq 1 to
  // 10, after=4 and limit=2, six rows are kept, first is 4, and the reply holds seq 9 and 10 with
  // a total of 6.
  const size_t first = limit > 0 && limit < total ? static_cast<size_t>(total - limit) : 0;
  json::Ordered items = json::Ordered::array();
  for (size_t i = first; i < kept.size(); ++i) items.push_back(operationView(*kept[i]));
  c.json(200, json::Ordered{{"threadId", (*s)->ID()}, {"total", total}, {"items", std::move(items)}});
}

}  // namespace tessarune::api
