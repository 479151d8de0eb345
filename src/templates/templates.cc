#include "templates/templates.h"

#include <algorithm>
#include <cerrno>

#include "templates/table.h"

namespace tessarune::templates {
namespace {

using detail::entries;
using detail::Entry;

// A path names a node of the tree only in its one spelling: no empty, "." or ".." elements, no
// leading or trailing slash; "." alone is the root.
bool valid_path(std::string_view p) {
  if (p == ".") return true;
  if (p.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = p.find('/', start);
    const std::string_view elem = p.substr(start, slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Error read_error(std::string_view path, int code) {
  return wrapf(Error::from_errno(code), "templates: read {}", path);
}

const Entry* find(std::string_view path) {
  for (const Entry& e : entries()) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

// What lies below folder: the rest of each path after "<folder>/".
std::string prefix_of(std::string_view folder) {
  return folder == "." ? std::string() : std::string(folder) + "/";
}

bool is_folder(std::string_view folder) {
  if (folder == ".") return true;
  const std::string prefix = prefix_of(folder);
  for (const Entry& e : entries()) {
    if (std::string_view(e.path).starts_with(prefix)) return true;
  }
  return false;
}

// The folder must exist; a file there is not a folder.
Result<void> check_folder(std::string_view folder) {
  if (!valid_path(folder)) return fail(read_error(folder, EINVAL));
  if (find(folder) != nullptr) return fail(read_error(folder, ENOTDIR));
  if (!is_folder(folder)) return fail(read_error(folder, ENOENT));
  return ok();
}

// Every file `folders` levels below folder whose name does not begin with "_".
Result<Files> files_below(std::string_view folder, long folders) {
  TRY(check_folder(folder));
  const std::string prefix = prefix_of(folder);
  Files out;
  for (const Entry& e : entries()) {
    const std::string_view p = e.path;
    if (!p.starts_with(prefix)) continue;
    const std::string_view rest = p.substr(prefix.size());
    const std::string_view name = rest.substr(rest.rfind('/') + 1);  // npos + 1 is 0
    if (std::ranges::count(rest, '/') == folders && !name.starts_with('_')) out.emplace(p, e.content());
  }
  return out;
}

}  // namespace

Result<std::string> File(std::string_view path) {
  if (!valid_path(path)) return fail(read_error(path, EINVAL));
  if (const Entry* e = find(path)) return std::string(e->content());
  return fail(read_error(path, is_folder(path) ? EISDIR : ENOENT));
}

bool Has(std::string_view path) {
  return valid_path(path) && find(path) != nullptr;
}

Result<Files> Dir(std::string_view folder) {
  return files_below(folder, 0);
}

Result<Files> Nested(std::string_view folder) {
  return files_below(folder, 1);
}

}  // namespace tessarune::templates
