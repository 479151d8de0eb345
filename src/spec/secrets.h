// Secrets never live in the configuration tree. A provider key or an MCP server token has a fixed
// place that follows from the name: first an environment variable (whose value may point to a file
// with "@file:<path>"), then an entry of the keyring under the service "tessarune".
//
//   provider key      LLM_<NAME>_API_KEY    keyring user llm:<name>
//   MCP server token  MCP_<NAME>_TOKEN      keyring user mcp:<name>
//
// No message of this package holds a secret's value: they name variables, keyring users and paths.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessarune::spec {

extern const Error ErrKeyringUnavailable;  // "the keyring is not available"
extern const Error ErrSecretNotFound;      // "secret not found in the keyring"
// Also carried (beside ErrKeyringUnavailable) by a keyring call given up for its time limit.
extern const Error ErrKeyringNoAnswer;  // "the keyring did not answer"

// --- Names -------------------------------------------------------------------------------------------

std::string LLMEnvName(std::string_view name);  // LLM_<NAME>_API_KEY
std::string MCPEnvName(std::string_view name);  // MCP_<NAME>_TOKEN
// MCPEnvName for kind "mcp", else LLMEnvName.
std::string SecretEnvName(std::string_view kind, std::string_view name);
std::string LLMSecretUser(std::string_view name);  // llm:<name>
std::string MCPSecretUser(std::string_view name);  // mcp:<name>
std::string SecretUser(std::string_view kind, std::string_view name);
// The file whose entity holds the secret: "mcps/<name>.yaml" for kind "mcp", else "llm/<name>.yaml".
std::string SecretFile(std::string_view kind, std::string_view name);
// "llm" and "mcp".
bool ValidSecretGroup(std::string_view group);
// The keyring user of a secret's variable name, when it is one.
std::optional<std::string> SecretUserFor(std::string_view var);
// The text between prefix and suffix; case-sensitive, and the middle may not be empty.
std::optional<std::string> stripAffix(std::string_view s, std::string_view prefix, std::string_view suffix);

// --- Stores ------------------------------------------------------------------------------------------

// Where secrets are kept. Get of a missing entry fails with ErrSecretNotFound.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<void> Delete(std::string_view user) = 0;
  virtual Result<std::string> Get(std::string_view user) = 0;
  virtual Result<void> Set(std::string_view user, std::string_view secret) = 0;
};

// The Secret Service keyring over the session D-Bus. Every call fails at once with
// ErrKeyringUnavailable without DBUS_SESSION_BUS_ADDRESS, and gives up after `limit` (also as
// ErrKeyringUnavailable, and ErrKeyringNoAnswer) so that a bus that never answers cannot hang its
// caller. An entry that is there but locked is not unlocked: Get and Delete fail with
// ErrKeyringUnavailable, saying it is locked.
std::shared_ptr<SecretStore> NewKeyringStore(std::chrono::milliseconds limit = std::chrono::seconds(5));
// DBUS_SESSION_BUS_ADDRESS is set and not empty.
bool keyringAvailable();

// --- Resolution --------------------------------------------------------------------------------------

struct SecretResolution {
  std::string value;
  std::string source = "none";  // "env:<var>", "file:<path>", "keyring:<user>" or "none"
  bool found = false;
  bool setButEmpty = false;         // the variable is set but blank
  bool keyringUnavailable = false;  // asking the keyring failed
};

// Resolves variables against the environment, files and one store.
class secretResolver {
 public:
  explicit secretResolver(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}
  // Fails only on a broken "@file:" reference; a missing secret is a resolution that is not found.
  Result<SecretResolution> resolve(std::string_view var) const;
  const std::shared_ptr<SecretStore>& store() const { return store_; }
  // A resolver for one load: once a call of its store goes unanswered, every later call fails at
  // once with the same error, so a silent keyring costs a load one time limit, not one per secret.
  secretResolver forOneLoad() const;

 private:
  std::shared_ptr<SecretStore> store_;
};

// The package default: its store answers that the keyring is not available.
const secretResolver& defaultSecretResolver();

// resolve through a resolver over store, or the default one when store is null.
Result<SecretResolution> ResolveSecretFrom(std::shared_ptr<SecretStore> store, std::string_view var);

// One secret as listings show it.
struct SecretStatus {
  std::string EnvName;
  bool InEnv = false;  // set and not blank
  bool Stored = false;
  std::string KeyringRef;  // "keyring:<user>" when Stored
  std::string Effective = "none";
  bool Shadowed = false;  // stored, and the environment wins over it
  bool KeyringUnavailable = false;
};
SecretStatus StatusFor(const std::shared_ptr<SecretStore>& store, std::string_view var);

// SHA-256 over where a resolution's value came from and the value: equal digests, equal secrets.
std::string SecretDigest(const SecretResolution& r);

// Why a resolution found nothing, for notices.
std::string secretNotice(std::string_view var, const SecretResolution& r);

// --- Values of an MCP server's env and headers ---------------------------------------------------------

// A value trimmed; "@file:<path>" becomes the file's content, "${NAME}" the variable's value, and
// an unset variable gives no value.
Result<std::optional<std::string>> expandValue(std::string_view value);
// NAME of a value "${NAME}", else empty.
std::string envVarName(std::string_view value);
// NAME of a value "${NAME}" when NAME is a secret's variable, resolved with the keyring fallback.
std::optional<std::string> derivedSecretRef(std::string_view value);

}  // namespace tessarune::spec
