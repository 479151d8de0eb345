// state.json: title, agent, authorization, the pending approval and the recorded decisions.
#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/rawjson.h"
#include "base/text.h"
#include "storage/filestore/files.h"
#include "storage/filestore/session.h"

namespace tessarune::filestore {
namespace {

// Carries a session's state between the members of FileSession and one JSON file. A setter locks
// the mutex, has stateWith copy the members into a StateRecord, and writeStateAt encodes and
// stores the whole record, so every change rewrites the full file. loadState runs the other way:
// it reads, decodes and checks the record, then fills the members. The write helpers take no lock
// and expect the mutex to be held. Plain fields and decisions change in memory before the write,
// while the pending approval changes in memory only after it.
constexpr int64_t kStateVersion = 1;

// An approval without interrupts is written with neither a list nor an id, and pendingFromDisk
// reads that back as nothing pending. One interrupt that cannot be encoded fails the whole state
// write.
Result<json::Ordered> pendingToDisk(const storage::PendingApproval& p) {
  json::Ordered o = json::Ordered::object();
  o["interrupt_id"] = "";  // the older single-interrupt form, kept for its readers
  if (!p.Interrupts.empty()) {
    json::Ordered list = json::Ordered::array();
    for (const auto& in : p.Interrupts) list.push_back(TRY(contract::to_json(in)));
    o["interrupts"] = std::move(list);
  }
  return o;
}

Result<std::string> encodeState(const StateRecord& s) {
  json::Ordered o = json::Ordered::object();
  o["version"] = kStateVersion;
  if (s.pending) o["pending"] = TRY(pendingToDisk(*s.pending));
  json::put_nonempty(o, "title", s.title);
  json::put_nonempty(o, "message_count", s.message_count);
  json::put_time(o, "created_at", s.created_at);
  json::put_time(o, "updated_at", s.updated_at);
  if (!s.decisions.empty()) {
    json::Ordered list = json::Ordered::array();
    for (const auto& d : s.decisions) list.push_back(storage::to_json(d));
    o["decisions"] = std::move(list);
  }
  json::put_nonempty(o, "agent_id", s.agent_id);
  json::put_nonempty(o, "authorization", s.authorization);
  json::put_nonempty(o, "authorization_confirmed", s.authorization_confirmed);
  std::string text = json::encode(o, {.indent = 2, .escape_html = true}) + "\n";
  // The arguments of a pending interrupt may nest so deep that the state around them could not be
  // read back: such a state is never written.
  if (!json::valid(text)) return fail(json::too_deep());
  return text;
}

// The pending approval on disk: the interrupts list, else the older single interrupt.
Result<void> pendingFromDisk(const json::Ordered& v, std::optional<storage::PendingApproval>& out) {
  std::string interrupt_id;
  std::optional<contract::InterruptDetail> detail;
  std::vector<contract::PendingInterrupt> interrupts;
  TRY(json::read_fields(v, "pending", [&](json::OrderedFieldReader& r) {
    r.get("interrupt_id", interrupt_id);
    r.with("detail", [&](const json::Ordered& d) -> Result<void> {
      // A null detail counts as none, so the older form can still name an interrupt without
      // describing it.
      if (d.is_null()) return ok();
      contract::InterruptDetail parsed;
      TRY(contract::read_json(d, parsed));
      detail = std::move(parsed);
      return ok();
    });
    r.array("interrupts", [&](const json::Ordered& item, std::string_view) -> Result<void> {
      contract::PendingInterrupt in;
      TRY(contract::read_json(item, in));
      interrupts.push_back(std::move(in));
      return ok();
    });
  }));
  // The list wins when both forms are present. An interrupt_id of "a1" without a list becomes a
  // list of one interrupt, a1, with its detail if there was one. With neither, out is left as it
  // came, which for a fresh StateRecord means nothing pending.
  if (!interrupts.empty()) {
    out = storage::PendingApproval{.Interrupts = std::move(interrupts)};
  } else if (!interrupt_id.empty()) {
    out =
        storage::PendingApproval{.Interrupts = {{.InterruptID = interrupt_id, .Detail = std::move(detail)}}};
  }
  return ok();
}

// The arguments a user is asked to approve stay the exact text the model sent.
constexpr std::string_view kRawArguments[] = {"pending.interrupts.*.detail.arguments",
                                              "pending.detail.arguments"};

// Fills s field by field, so a failure can leave it half filled; readState then drops it and
// returns only the error.
Result<void> decodeState(std::string_view content, int64_t& version, StateRecord& s) {
  const json::Ordered v = TRY(rawjson::parse_keeping_raw(content, kRawArguments));
  return json::read_fields(v, "state", [&](json::OrderedFieldReader& r) {
    r.get("version", version);
    r.with("pending", [&](const json::Ordered& p) -> Result<void> {
      if (p.is_null()) return ok();
      return pendingFromDisk(p, s.pending);
    });
    r.get("title", s.title);
    r.get("message_count", s.message_count);
    r.get("created_at", s.created_at);
    r.get("updated_at", s.updated_at);
    r.array("decisions", [&](const json::Ordered& item, std::string_view) -> Result<void> {
      storage::ApprovalRecord d;
      TRY(storage::read_json(item, d));
      s.decisions.push_back(std::move(d));
      return ok();
    });
    r.get("agent_id", s.agent_id);
    r.get("authorization", s.authorization);
    r.get("authorization_confirmed", s.authorization_confirmed);
  });
}

// state.json, or the empty state when it is missing.
Result<StateRecord> readState(const std::string& path) {
  auto content = fs::read_file(path);
  if (!content) {
    // Only a missing file means an empty state. Any other read error is returned, since taking it
    // for an empty state would let the next write replace what the file holds.
    if (fs::is_not_exist(content.error())) return StateRecord{};
    return fail(content.error());
  }
  StateRecord s;
  int64_t version = 0;
  if (auto r = decodeState(*content, version, s); !r) return fail(wrapf(r.error(), "parse {}", path));
  // Checked after decoding, so a file whose fields do not decode reports a parse error even when
  // its version differs too. The version starts at 0, so a file without one is refused here.
  if (version != kStateVersion) return failf("{} has version {}; expected {}", path, version, kStateVersion);
  return s;
}

}  // namespace

Result<void> FileSession::loadState() {
  // The whole record is read and checked before the first member is assigned: on failure the
  // members keep their values.
  const StateRecord s = TRY(readState(statePath()));
  title_ = s.title;
  count_ = s.message_count;
  createdAt_ = s.created_at;
  updatedAt_ = s.updated_at;
  agentID_ = s.agent_id;
  decisions_ = s.decisions;
  pending_ = s.pending;
  // A word outside the three modes reads as the default, silently.
  auto mode = contract::ParseAuthorizationMode(s.authorization);
  // The fallback is made in memory only; the file keeps its old word until the next state write
  // stores the default over it.
  mode_ = mode ? *mode : std::string(contract::ModeDefault);
  confirmed_ = s.authorization_confirmed;
  return ok();
}

StateRecord FileSession::stateForWrite() const {
  return stateWith(pending_);
}

// Takes the pending approval as an argument so that a change to it can reach the disk while
// pending_ still holds the old value. updated_at stays unset here because writeStateAt stamps it.
StateRecord FileSession::stateWith(std::optional<storage::PendingApproval> pending) const {
  return StateRecord{.pending = std::move(pending),
                     .title = title_,
                     .message_count = count_,
                     .created_at = createdAt_,
                     .decisions = decisions_,
                     .agent_id = agentID_,
                     .authorization = mode_,
                     .authorization_confirmed = confirmed_};
}

Result<void> FileSession::writeState(StateRecord record) {
  return writeStateAt(statePath(), std::move(record));
}

Result<void> FileSession::writeStateAt(const std::string& path, StateRecord record) {
  record.updated_at = Time::now().utc();
  // Encoding finishes before the file is touched, so a record that cannot be encoded leaves the
  // stored state alone. updatedAt_ moves only once the replacement has succeeded.
  TRY(replace_file(path, TRY(encodeState(record))));
  updatedAt_ = record.updated_at;
  return ok();
}

// Sets a field and persists it; a failed write puts the old value back.
template <class T>
Result<void> FileSession::set_field(T& field, T value, std::string_view what) {
  std::lock_guard lock(mu_);
  // The field must change before stateForWrite, which copies the members. The lock covers the
  // write and the rollback, so no reader holding the mutex sees a value that is then taken back.
  T old = std::exchange(field, std::move(value));
  if (auto r = writeState(stateForWrite()); !r) {
    field = std::move(old);
    return fail(wrapf(r.error(), "persist {}", what));
  }
  return ok();
}

Result<void> FileSession::SetTitle(std::string_view title) {
  const std::string_view trimmed = text::trim_space(title);
  // An empty title_ is the sign by which Append and Meta derive a title from the messages, so a
  // blank one is refused rather than stored.
  if (trimmed.empty()) return failf("title must not be empty");
  return set_field(title_, std::string(trimmed), "title");
}

Result<void> FileSession::SetAgentID(std::string_view agent_id) {
  return set_field(agentID_, std::string(agent_id), "agent id");
}

Result<void> FileSession::SetAuthorizationMode(contract::AuthorizationMode mode) {
  if (mode.empty()) mode = contract::ModeDefault;
  return set_field(mode_, std::move(mode), "the authorization mode");
}

Result<void> FileSession::SetAuthorizationConfirmed(bool confirmed) {
  return set_field(confirmed_, confirmed, "the authorization confirmation");
}

std::string FileSession::Title() {
  std::lock_guard lock(mu_);
  return title_;
}

std::string FileSession::AgentID() {
  std::lock_guard lock(mu_);
  return agentID_;
}

contract::AuthorizationMode FileSession::AuthorizationMode() {
  std::lock_guard lock(mu_);
  // Covers a session whose mode_ has not been filled yet.
  return mode_.empty() ? std::string(contract::ModeDefault) : mode_;
}

bool FileSession::AuthorizationConfirmed() {
  std::lock_guard lock(mu_);
  return confirmed_;
}

bool FileSession::HasPending() {
  std::lock_guard lock(mu_);
  return pending_ && !pending_->Interrupts.empty();
}

Result<std::optional<storage::PendingApproval>> FileSession::PendingApproval() {
  std::lock_guard lock(mu_);
  return pending_;
}

Result<void> FileSession::SetPendingApproval(storage::PendingApproval pending) {
  if (pending.Interrupts.empty()) return failf("pending approval needs at least one interrupt");
  std::lock_guard lock(mu_);
  // Written from a copy before pending_ changes: after a failed write, memory still holds the
  // earlier approval. A success replaces that approval rather than adding to it.
  if (auto r = writeState(stateWith(pending)); !r) return fail(wrap("persist pending approval", r.error()));
  pending_ = std::move(pending);
  return ok();
}

Result<std::optional<storage::PendingApproval>> FileSession::TakePendingApproval() {
  std::lock_guard lock(mu_);
  if (!pending_) return std::nullopt;
  // Cleared on disk before it is handed out, under one lock, so of two callers one gets the
  // approval and the other nullopt. If the write fails, pending_ stays and the approval can be
  // taken later.
  if (auto r = writeState(stateWith(std::nullopt)); !r)
    return fail(wrap("clear pending approval", r.error()));
  return std::exchange(pending_, std::nullopt);
}

Result<void> FileSession::ClearPendingApproval() {
  std::lock_guard lock(mu_);
  // Writes even when nothing is pending, which still renews the update time.
  if (auto r = writeState(stateWith(std::nullopt)); !r)
    return fail(wrap("clear pending approval", r.error()));
  pending_.reset();
  return ok();
}

Result<void> FileSession::RecordDecision(std::vector<storage::ApprovalRecord> records) {
  if (records.empty()) return ok();
  std::lock_guard lock(mu_);
  decisions_.insert(decisions_.end(), std::make_move_iterator(records.begin()),
                    std::make_move_iterator(records.end()));
  if (decisions_.size() > kMaxDecisions) {
    // Drops the oldest records: 48 held plus 5 new make 53, so the first 3 go and 50 remain. A
    // single batch of more than 50 keeps only its last 50.
    decisions_.erase(decisions_.begin(), decisions_.end() - static_cast<ptrdiff_t>(kMaxDecisions));
  }
  // The new records stay in memory even when the write fails.
  if (auto r = writeState(stateForWrite()); !r) return fail(wrap("persist approval decisions", r.error()));
  return ok();
}

std::vector<storage::ApprovalRecord> FileSession::Decisions() {
  std::lock_guard lock(mu_);
  return decisions_;
}

}  // namespace tessarune::filestore
