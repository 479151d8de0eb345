/*
 * Spells turn kinds through one word table indexed by the enum's value, which writing, reading and
 * display share, so they agree on the words. The rest carries a turn's authorization mode and
 * workspace directory inside the request context, under two keys private to this file. Reading a
 * context never fails: a missing mode becomes the default and a missing workspace an empty string.
 */
#include "contract/contract.h"

#include <array>

#include "base/json_record.h"
#include "base/text.h"

namespace tessarune::contract {
namespace {

// Order matters: an index here is cast to and from TurnKind, so position 0 must stay query and 1
// resume.
constexpr std::array<std::string_view, 2> kTurnWords = {"query", "resume"};

const ContextKey<AuthorizationMode> kModeKey{"authorization mode"};
const ContextKey<std::string> kWorkspaceKey{"session workspace"};

}  // namespace

std::string String(TurnKind k) {
  const auto i = static_cast<size_t>(k);
  return i < kTurnWords.size() ? std::string(kTurnWords[i]) : "unknown";
}

Result<std::string> turn_kind_word(TurnKind k) {
  return json::word_of(static_cast<size_t>(k), kTurnWords, "turn kind");
}

Result<std::string> MarshalJSON(TurnKind k) {
  return json::encode(json::Ordered(TRY(turn_kind_word(k))));
}

Result<void> read_json(const json::Ordered& v, TurnKind& k) {
  // TRY returns before the assignment, which keeps k unchanged on an unknown word.
  k = static_cast<TurnKind>(TRY(json::read_word(v, kTurnWords, "turn kind")));
  return {};
}

Result<void> UnmarshalJSON(std::string_view data, TurnKind& k) {
  return read_json(TRY(json::parse_ordered(data)), k);
}

Result<AuthorizationMode> ParseAuthorizationMode(std::string_view text) {
  const std::string_view mode = text::trim_space(text);
  // Case counts: " full " passes once trimmed, "Full" fails.
  if (mode == ModeDefault || mode == ModeTrusted || mode == ModeFull) return AuthorizationMode(mode);
  return failf("unknown authorization mode {}", text::quote(text));
}

Context WithMode(const Context& ctx, AuthorizationMode mode) {
  if (mode.empty()) mode = ModeDefault;
  return ctx.with_value(kModeKey, std::move(mode));
}

AuthorizationMode ModeOf(const Context& ctx) {
  const AuthorizationMode* mode = ctx.value(kModeKey);
  return mode == nullptr || mode->empty() ? AuthorizationMode(ModeDefault) : *mode;
}

Context WithSessionWorkspace(const Context& ctx, std::string dir) {
  return ctx.with_value(kWorkspaceKey, std::move(dir));
}

std::string SessionWorkspace(const Context& ctx) {
  const std::string* dir = ctx.value(kWorkspaceKey);
  return dir == nullptr ? std::string() : *dir;
}

}  // namespace tessarune::contract
