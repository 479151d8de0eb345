// A private temporary directory for one test, removed with everything in it afterwards.
#pragma once

#include <string>
#include <string_view>

namespace tessarune::testing {

class TempDir {
 public:
  // Under $TMPDIR, else /tmp.
  TempDir();
  // Under parent (a tmpfs, a disk).
  explicit TempDir(std::string_view parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/rel
  std::string operator/(std::string_view rel) const;
  // Writes content to path()/rel, creating folders on the way; returns the full path.
  std::string write(std::string_view rel, std::string_view content) const;
  std::string read(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace tessarune::testing
