/*
 * Creates a uniquely named folder, resolves and writes paths below it, and removes the whole tree
 * in the destructor.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>

#include "base/fs.h"
#include "base/path.h"

namespace tessarune::testing {

namespace {

std::string defaultParent() {
  const char* base = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return base && *base ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(defaultParent()) {}

TempDir::TempDir(std::string_view parent) {
  std::string tmpl = std::string(parent) + "/tessarune-test-XXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable buffer, and tmpl names the real
  // folder afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = path::real_path(tmpl).value();
}

TempDir::~TempDir() {
  (void)fs::remove_all(path_);
}

std::string TempDir::operator/(std::string_view rel) const {
  return path::join(path_, rel);
}

std::string TempDir::write(std::string_view rel, std::string_view content) const {
  const std::string p = *this / rel;
  // rel may name folders that do not exist yet: "a/b.txt" needs "a" before fopen can create the
  // file.
  if (!fs::make_dirs(path::dir(p))) throw std::runtime_error("make_dirs failed");
  FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + p);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  return p;
}

std::string TempDir::read(std::string_view rel) const {
  auto r = fs::read_file(*this / rel);
  if (!r) throw std::runtime_error(r.error().message());
  return *r;
}

}  // namespace tessarune::testing
