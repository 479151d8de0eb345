/*
 * Turns a secret's variable name, or a reference inside a configuration value, into text and
 * records where it came from. The resolver asks the environment first and the keyring only when
 * the variable is not set, under a user name derived from the variable's. An absent secret is a
 * result with found false, which secretNotice puts into words, while a secret file that cannot be
 * read is an error. StatusFor looks in the same two places for display and opens no secret file.
 */
#include "spec/secrets.h"

#include <cstdlib>
#include <mutex>

#include "base/ids.h"
#include "base/text.h"
#include "spec/files.h"

namespace tessarune::spec {

const Error ErrKeyringUnavailable("the keyring is not available");
// The one store error that means the keyring did answer. The lookups below take any other error as
// an unavailable keyring.
const Error ErrSecretNotFound("secret not found in the keyring");
const Error ErrKeyringNoAnswer("the keyring did not answer");

namespace {

// Changes ASCII letters only, so the variable names do not depend on the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Keeps unset (nullopt) apart from set but empty (""), since resolve asks the keyring only in the
// first case. The value is copied because a later change of the environment may invalidate
// getenv's pointer.
std::optional<std::string> env(std::string_view var) {
  const char* v = std::getenv(std::string(var).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

constexpr std::string_view kFilePrefix = "@file:";

// A secret file is read like the tree's own files, never blocking on a FIFO or reading a device,
// and no larger than any key or token can be.
constexpr size_t kMaxSecretFile = 1 << 20;

Result<std::string> readSecretFile(const std::string& path) {
  auto content = readRegular(path, kMaxSecretFile);
  if (!content) return fail(wrap("read secret file", content.error()));
  // Trimmed so that the newline at the end of a file does not become part of the secret.
  return std::string(text::trim_space(*content));
}

// Backs the default resolver: there is no keyring to ask.
class nullStore final : public SecretStore {
 public:
  Result<void> Delete(std::string_view) override { return fail(ErrKeyringUnavailable); }
  Result<std::string> Get(std::string_view) override { return fail(ErrKeyringUnavailable); }
  Result<void> Set(std::string_view, std::string_view) override { return fail(ErrKeyringUnavailable); }
};

// A store as one load sees it: silent for the rest of the load once a call went unanswered.
class oneLoadStore final : public SecretStore {
 public:
  explicit oneLoadStore(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

  Result<void> Delete(std::string_view user) override {
    return guarded([&] { return store_->Delete(user); });
  }
  Result<std::string> Get(std::string_view user) override {
    return guarded([&] { return store_->Get(user); });
  }
  Result<void> Set(std::string_view user, std::string_view secret) override {
    return guarded([&] { return store_->Set(user, secret); });
  }

 private:
  template <class F>
  auto guarded(F call) -> decltype(call()) {
    // Once a call went unanswered, later ones get that same error back without reaching the store,
    // so a run of lookups waits for a mute keyring only once.
    if (const auto silent = silence()) return fail(*silent);
    // Runs without mu_ held, so a slow store does not make other callers queue for the lock.
    auto r = call();
    // Other errors, ErrSecretNotFound among them, pass through and leave the store in use.
    if (!r && is(r.error(), ErrKeyringNoAnswer)) {
      std::lock_guard lock(mu_);
      silent_ = r.error();
    }
    return r;
  }
  std::optional<Error> silence() const {
    std::lock_guard lock(mu_);
    return silent_;
  }

  std::shared_ptr<SecretStore> store_;
  mutable std::mutex mu_;  // guards silent_
  std::optional<Error> silent_;
};

// The inside of "${...}", untrimmed, when the trimmed value has that form.
std::optional<std::string_view> reference(std::string_view value) {
  const std::string_view v = text::trim_space(value);
  // "${}" has the form and gives an empty inside, not nullopt, which lets expandValue report the
  // missing name.
  if (v.size() < 3 || !v.starts_with("${") || !v.ends_with('}')) return std::nullopt;
  return v.substr(2, v.size() - 3);
}

}  // namespace

std::string LLMEnvName(std::string_view name) {
  return "LLM_" + upper(name) + "_API_KEY";
}
std::string MCPEnvName(std::string_view name) {
  return "MCP_" + upper(name) + "_TOKEN";
}
std::string SecretEnvName(std::string_view kind, std::string_view name) {
  // As in SecretUser and SecretFile, any kind other than "mcp" is read as llm; ValidSecretGroup
  // tells whether it is one of the two.
  return kind == "mcp" ? MCPEnvName(name) : LLMEnvName(name);
}
std::string LLMSecretUser(std::string_view name) {
  return "llm:" + std::string(name);
}
std::string MCPSecretUser(std::string_view name) {
  return "mcp:" + std::string(name);
}
std::string SecretUser(std::string_view kind, std::string_view name) {
  return kind == "mcp" ? MCPSecretUser(name) : LLMSecretUser(name);
}
std::string SecretFile(std::string_view kind, std::string_view name) {
  return kind == "mcp" ? fmt::format("mcps/{}.yaml", name) : fmt::format("llm/{}.yaml", name);
}
bool ValidSecretGroup(std::string_view group) {
  return group == "llm" || group == "mcp";
}

std::optional<std::string> stripAffix(std::string_view s, std::string_view prefix, std::string_view suffix) {
  // Demands at least one character between the affixes and stops them from overlapping.
  // "LLM_API_KEY" starts with "LLM_" and ends with "_API_KEY" by sharing an underscore; at 11
  // characters against 12 it is refused before the subtraction below could wrap.
  if (s.size() <= prefix.size() + suffix.size() || !s.starts_with(prefix) || !s.ends_with(suffix)) {
    return std::nullopt;
  }
  return std::string(s.substr(prefix.size(), s.size() - prefix.size() - suffix.size()));
}

// Undoes LLMEnvName and MCPEnvName for lower-case names: "LLM_MY_HOST_API_KEY" gives
// "llm:my_host". The affixes are matched with their case, and a name with neither pair has no
// keyring user.
std::optional<std::string> SecretUserFor(std::string_view var) {
  if (auto m = stripAffix(var, "LLM_", "_API_KEY")) return "llm:" + text::to_lower(*m);
  if (auto m = stripAffix(var, "MCP_", "_TOKEN")) return "mcp:" + text::to_lower(*m);
  return std::nullopt;
}

// Looks only for a session bus address and contacts no keyring; an empty address counts as none.
bool keyringAvailable() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus != nullptr && *bus != '\0';
}

Result<SecretResolution> secretResolver::resolve(std::string_view var) const {
  SecretResolution r;
  if (const auto raw = env(var)) {
    const std::string v(text::trim_space(*raw));
    r.source = "env:" + std::string(var);
    if (v.empty()) {
      // A variable that is set but blank ends the search: the result is not found, and the keyring
      // is not asked.
      r.setButEmpty = true;
      return r;
    }
    if (v.starts_with(kFilePrefix)) {
      const std::string path(text::trim_space(std::string_view(v).substr(kFilePrefix.size())));
      if (path.empty()) return failf("read secret file: {} is missing a path", var);
      r.value = TRY(readSecretFile(path));
      // Replaces the "env:" source only after the read succeeded, so the result names the file
      // that really supplied the value.
      r.source = "file:" + path;
      r.found = true;
      return r;
    }
    r.value = v;
    r.found = true;
    return r;
  }
  if (const auto user = SecretUserFor(var)) {
    auto got = store_->Get(*user);
    if (got) {
      r.value = std::move(*got);
      r.source = "keyring:" + *user;
      // When the keyring answers that it holds nothing, all three flags stay false, which
      // secretNotice relies on for its last message.
      r.found = true;
    } else if (!is(got.error(), ErrSecretNotFound)) {
      r.keyringUnavailable = true;
    }
  }
  return r;
}

// The memory of an unanswered call lives in the new wrapper, so the resolver it was made from goes
// on asking the store.
secretResolver secretResolver::forOneLoad() const {
  return secretResolver(std::make_shared<oneLoadStore>(store_));
}

const secretResolver& defaultSecretResolver() {
  static const secretResolver resolver(std::make_shared<nullStore>());
  return resolver;
}

Result<SecretResolution> ResolveSecretFrom(std::shared_ptr<SecretStore> store, std::string_view var) {
  // Without a store, a secret name missing from the environment comes back with keyringUnavailable
  // set, through nullStore.
  if (!store) return defaultSecretResolver().resolve(var);
  return secretResolver(std::move(store)).resolve(var);
}

SecretStatus StatusFor(const std::shared_ptr<SecretStore>& store, std::string_view var) {
  SecretStatus s;
  s.EnvName = std::string(var);
  const auto user = SecretUserFor(var);
  // A missing store is reported only for a variable the keyring could hold.
  if (user && !store) {
    s.KeyringUnavailable = true;
  } else if (user) {
    auto got = store->Get(*user);
    if (got) {
      s.Stored = true;
      s.KeyringRef = "keyring:" + *user;
    } else if (!is(got.error(), ErrSecretNotFound)) {
      s.KeyringUnavailable = true;
    }
  }
  const auto raw = env(var);
  const std::string_view v = raw ? text::trim_space(*raw) : std::string_view();
  if (!v.empty()) {
    s.InEnv = true;
    s.Effective = "env:" + std::string(var);
    // The file is named but not read, so this does not show that it exists.
    if (v.starts_with(kFilePrefix))
      s.Effective = "file:" + std::string(text::trim_space(v.substr(kFilePrefix.size())));
    // A value in the environment wins over a stored one, as it does in resolve.
    s.Shadowed = s.Stored;
  } else if (s.Stored) {
    s.Effective = s.KeyringRef;
  }
  return s;
}

// The NUL bytes keep source and value apart, so "ab" with "c" differs from "a" with "bc". The
// three flags follow as digits, "100" for a secret that was found. A secret that moves to another
// source changes the digest even if its value stays the same.
std::string SecretDigest(const SecretResolution& r) {
  const char nul = '\0';
  std::string feed = r.source + nul + r.value + nul;
  feed += r.found ? '1' : '0';
  feed += r.setButEmpty ? '1' : '0';
  feed += r.keyringUnavailable ? '1' : '0';
  return sha256_hex(feed);
}

// Meant for a result with found false; a found one would fall through to the last message.
std::string secretNotice(std::string_view var, const SecretResolution& r) {
  if (r.setButEmpty) return fmt::format("{} is set but empty", var);
  if (r.keyringUnavailable)
    return fmt::format("{} is not set and the keyring is not available on this machine", var);
  return fmt::format("{} is not set and the keyring holds no {}", var, SecretUserFor(var).value_or(""));
}

// An empty optional means just one thing: "${NAME}" with NAME not set. The reference must be the
// whole value, so "x ${NAME}" is plain text.
Result<std::optional<std::string>> expandValue(std::string_view value) {
  const std::string_view v = text::trim_space(value);
  if (v.starts_with(kFilePrefix)) {
    const std::string path(text::trim_space(v.substr(kFilePrefix.size())));
    if (path.empty()) return failf("@file: missing path after the prefix");
    return TRY(readSecretFile(path));
  }
  if (const auto inner = reference(v)) {
    const std::string_view name = text::trim_space(*inner);
    if (name.empty()) return failf("${{}} is missing a variable name");
    const auto set = env(name);
    if (!set) return std::optional<std::string>();
    // The variable's text is final: an "@file:" prefix in it is not followed here, unlike in
    // resolve.
    return std::string(text::trim_space(*set));
  }
  return std::string(v);
}

// Gives "" both for plain text and for "${}", so derivedSecretRef needs only one test for either.
std::string envVarName(std::string_view value) {
  const auto inner = reference(value);
  return inner ? std::string(text::trim_space(*inner)) : std::string();
}

// "${LLM_X_API_KEY}" gives the name, while "${HOME}" and plain text give nullopt and are left for
// expandValue.
std::optional<std::string> derivedSecretRef(std::string_view value) {
  const std::string name = envVarName(value);
  if (name.empty() || !SecretUserFor(name)) return std::nullopt;
  return name;
}

}  // namespace tessarune::spec
