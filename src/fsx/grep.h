// The built-in search engine's pieces, shared by its files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.h"
#include "framework/fs_backend.h"

namespace tessarune::fsx {

// The globs (matched against a file's base name) of a file type, or nullptr for a type the table
// lacks. The type is looked up in lower case.
const std::vector<std::string>* grep_type_globs(std::string_view type);

// How the built-in engine matches one request.
struct GrepEngine {
  std::unique_ptr<RE2> re;  // the expression, or the pattern as literal text when it did not compile
  bool literal = false;
  bool multiline = false;
  std::string glob;
  const std::vector<std::string>* exts = nullptr;

  static Result<GrepEngine> make(const framework::GrepRequest& req);
  // Whether a file, by its path relative to the backend's root, passes the type or glob filter.
  bool accepts(std::string_view rel, std::string_view base) const;
  // The lines appended to the last match, saying how the search was done.
  std::string notice() const;
};

}  // namespace tessarune::fsx
