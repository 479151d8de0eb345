#include "contract/contract.h"

#include "base/text.h"

namespace tessarune::contract {
namespace {

const ContextKey<AuthorizationMode> kModeKey{"authorization mode"};
const ContextKey<std::string> kWorkspaceKey{"session workspace"};

}  // namespace

std::string String(TurnKind k) {
  switch (k) {
    case TurnKind::query:
      return "query";
    case TurnKind::resume:
      return "resume";
  }
  return "unknown";
}

Result<std::string> turn_kind_word(TurnKind k) {
  if (k != TurnKind::query && k != TurnKind::resume) {
    return failf("cannot write unknown turn kind {}", static_cast<int>(k));
  }
  return String(k);
}

Result<std::string> MarshalJSON(TurnKind k) {
  return json::encode(json::Ordered(TRY(turn_kind_word(k))));
}

Result<void> read_json(const json::Ordered& v, TurnKind& k) {
  // A null reads as the empty word, which no kind has.
  if (!v.is_null() && !v.is_string()) return failf("json: cannot read a turn kind from a {}", v.type_name());
  const std::string word = v.is_null() ? "" : v.get<std::string>();
  if (word == "query") {
    k = TurnKind::query;
  } else if (word == "resume") {
    k = TurnKind::resume;
  } else {
    return failf("unknown turn kind {}", text::quote(word));
  }
  return {};
}

Result<void> UnmarshalJSON(std::string_view data, TurnKind& k) {
  return read_json(TRY(json::parse_ordered(data)), k);
}

Result<AuthorizationMode> ParseAuthorizationMode(std::string_view text) {
  const std::string_view mode = text::trim_space(text);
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
