/*
 * Holds the rules about run states and run lists that other storage code shares. States travel as
 * words through one table, used for both writing and reading. Whether a run is open is decided by
 * the numeric order of the states, and picking the active run builds on that. A ledger may hold
 * several rows per run, so rows are folded to one per run before they are looked at as runs.
 */
#include "storage/records.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/json_record.h"

namespace tessarune::storage {

const Error ErrSessionNotFound("session not found");

namespace {

// Indexed by the enum's value, so the order must match RunState: "failed" sits at index 4 because
// failed is 4.
constexpr std::array<std::string_view, 7> kStateWords = {
    "starting", "running", "waiting_approval", "completed", "failed", "aborted", "interrupted"};

}  // namespace

std::string String(RunState s) {
  const auto i = static_cast<size_t>(s);
  return i < kStateWords.size() ? std::string(kStateWords[i]) : "unknown";
}

Result<std::string> run_state_word(RunState s) {
  return json::word_of(static_cast<size_t>(s), kStateWords, "run state");
}

Result<std::string> MarshalJSON(RunState s) {
  return json::encode(json::Ordered(TRY(run_state_word(s))));
}

Result<void> read_json(const json::Ordered& v, RunState& s) {
  s = static_cast<RunState>(TRY(json::read_word(v, kStateWords, "run state")));
  return {};
}

Result<void> UnmarshalJSON(std::string_view data, RunState& s) {
  return read_json(TRY(json::parse_ordered(data)), s);
}

bool IsTerminal(RunState s) {
  // Relies on open states being numbered lowest; a new open state must not be placed after
  // running.
  return static_cast<uint8_t>(s) > static_cast<uint8_t>(RunState::running);
}

std::optional<Run> ActiveRun(std::span<const Run> runs) {
  const Run* best = nullptr;
  for (const Run& r : runs) {
    if (IsTerminal(r.State)) continue;
    if (best == nullptr || r.Epoch > best->Epoch ||
        (r.Epoch == best->Epoch && r.StartedAt > best->StartedAt)) {
      best = &r;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

void SortRunsByStart(std::span<Run> runs) {
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt < b.StartedAt;
    return a.RunID < b.RunID;
  });
}

std::vector<Run> FoldRuns(std::span<const Run> rows) {
  std::vector<Run> runs;
  std::map<std::string, size_t, std::less<>> at;
  for (const Run& row : rows) {
    // Stores an index, not a pointer, since push_back may move the runs. Rows A1, B1, A2 give A2,
    // B1.
    auto [it, fresh] = at.try_emplace(row.RunID, runs.size());
    if (fresh) {
      runs.push_back(row);
    } else {
      runs[it->second] = row;
    }
  }
  return runs;
}

bool PendingApproval::Has(std::string_view interrupt_id) const {
  return std::any_of(Interrupts.begin(), Interrupts.end(),
                     [&](const contract::PendingInterrupt& p) { return p.InterruptID == interrupt_id; });
}

bool Has(const std::optional<PendingApproval>& p, std::string_view interrupt_id) {
  return p && p->Has(interrupt_id);
}

}  // namespace tessarune::storage
