/*
 * Changes environment variables for a while, noting each old value before the change so that the
 * destructor can undo them in reverse.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace tessarune::testing {

ScopedEnv::~ScopedEnv() {
  // Last change first, so a variable changed twice gets its first value back.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

// A variable that was not set is kept as nullopt, so it is unset again rather than left empty. The
// old text is copied because the change that follows may invalidate getenv's pointer.
void ScopedEnv::save(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
  return *this;
}

}  // namespace tessarune::testing
