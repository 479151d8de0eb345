// An in-memory secret store for tests: entries in a map, every call counted, and a failure that,
// when set, every call returns.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "spec/secrets.h"

namespace tessarune::testing {

class FakeSecretStore final : public spec::SecretStore {
 public:
  std::map<std::string, std::string, std::less<>> entries;
  std::optional<Error> failure;
  int calls = 0;

  Result<void> Delete(std::string_view user) override {
    ++calls;
    if (failure) return fail(*failure);
    if (entries.erase(std::string(user)) == 0) return fail(spec::ErrSecretNotFound);
    return ok();
  }
  Result<std::string> Get(std::string_view user) override {
    ++calls;
    if (failure) return fail(*failure);
    const auto it = entries.find(user);
    if (it == entries.end()) return fail(spec::ErrSecretNotFound);
    return it->second;
  }
  Result<void> Set(std::string_view user, std::string_view secret) override {
    ++calls;
    if (failure) return fail(*failure);
    entries[std::string(user)] = std::string(secret);
    return ok();
  }
};

}  // namespace tessarune::testing
