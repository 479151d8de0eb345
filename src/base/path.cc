/*
 * Works on slash-separated paths, partly as plain text and partly against the file system. The
 * textual functions lean on clean() as the common normal form, so that equal paths compare equal
 * as strings. resolve_under() first gets the real path of root, then walks the name element by
 * element, following links itself, and finally checks the place it reached with within().
 */
#include "base/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <vector>

#include "base/text.h"

namespace tessarune::path {

const Error ErrOutsideRoot("path escapes its root");

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    const std::string_view part = p.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the element before it, unless that is itself a kept "..". With nothing to
      // cancel it is kept in a relative path and dropped at the root: "a/../../b" gives "../b",
      // while "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// An absolute b does not replace a but lands below it: "/r" and "/x" become "/r//x", cleaned to
// "/r/x".
std::string join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string s(a);
  s += '/';
  s.append(b);
  return clean(s);
}

bool is_abs(std::string_view p) {
  return !p.empty() && p[0] == '/';
}

std::string dir(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the part that is cut, so "/a" gives "/" and not "."; "a/b/" gives "a/b".
  return clean(p.substr(0, slash + 1));
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Scans backwards and stops at a slash, so a dot in a folder name does not count: "x.tar.gz" gives
// ".gz", "a.d/b" gives nothing.
std::string ext(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool within(std::string_view root, std::string_view p) {
  const std::string r = clean(root);
  const std::string c = clean(p);
  if (c == r) return true;
  // The root already ends in its slash, so the separator test below would look one character too
  // far and reject "/a".
  if (r == "/") return is_abs(c);
  // The character after the prefix must be a slash; otherwise "/ab" would pass as lying below
  // "/a".
  return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

Result<std::string> rel(std::string_view base_path, std::string_view target_path) {
  const std::string b = clean(base_path);
  const std::string t = clean(target_path);
  if (b == t) return std::string(".");
  if (is_abs(b) != is_abs(t)) {
    return failf("Rel: can't make {} relative to {}", target_path, base_path);
  }
  const auto bp = b == "." ? std::vector<std::string>{} : text::split(is_abs(b) ? b.substr(1) : b, "/");
  const auto tp = t == "." ? std::vector<std::string>{} : text::split(is_abs(t) ? t.substr(1) : t, "/");
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  for (size_t k = common; k < bp.size(); ++k) {
    // Climbing out of a ".." would need the name of the folder it left, which the text does not
    // tell. Without one, each remaining base element becomes a "..": from "a/b" to "a/c/d" is
    // "../c/d".
    if (bp[k] == "..") return failf("Rel: can't make {} relative to {}", target_path, base_path);
  }
  std::vector<std::string> out;
  for (size_t k = common; k < bp.size(); ++k) out.emplace_back("..");
  for (size_t k = common; k < tp.size(); ++k) out.push_back(tp[k]);
  return text::join(out, "/");
}

Result<std::string> real_path(std::string_view p) {
  char buf[PATH_MAX];
  if (::realpath(std::string(p).c_str(), buf) == nullptr) {
    return fail(wrapf(Error::from_errno(errno), "realpath {}", p));
  }
  return std::string(buf);
}

Result<std::string> resolve_under(std::string_view root, std::string_view name) {
  const std::string real_root = TRY(real_path(root));
  // Elements still to walk, in order. Each ".." is kept here rather than cleaned away, because its
  // meaning depends on where the links before it lead.
  std::deque<std::string> pending;
  for (auto& part : text::split(is_abs(name) ? name.substr(1) : name, "/")) {
    if (!part.empty() && part != ".") pending.push_back(std::move(part));
  }
  std::string cur = is_abs(name) ? "/" : real_root;
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      // The links in cur have already been followed, so this is the true parent: if a links to
      // /x/y, then a/.. is /x. At "/" it stays at "/".
      cur = dir(cur);
      continue;
    }
    const std::string next = join(cur, part);
    struct stat st {};
    // lstat looks at the link itself, where stat would silently follow it.
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(wrapf(Error::from_errno(errno), "stat {}", next));
      // A missing element stands as it is; a later ".." climbs back into folders that exist, and
      // their links are followed again, so "missing/../link" cannot hide where link leads.
      cur = next;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // Counts links over the whole walk, so a link that leads back to itself ends with an error
      // at the 41st instead of looping forever.
      if (++links > 40) return failf("resolve {}: too many links", name);
      // Some file systems report size 0 for a link, hence the fallback. readlink adds no
      // terminator, so the length it returns sets the final size.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return fail(wrapf(Error::from_errno(errno), "readlink {}", next));
      target.resize(static_cast<size_t>(n));
      // cur has not moved onto the link, so a relative target continues from the folder that holds
      // it.
      if (is_abs(target)) cur = "/";
      auto parts =
          text::split(is_abs(target) ? std::string_view(target).substr(1) : std::string_view(target), "/");
      // Pushed in reverse so that the target's elements come out in order, ahead of the rest:
      // target "x/y" before a pending "z" gives x, y, z.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!it->empty() && *it != ".") pending.push_front(std::move(*it));
      }
      continue;
    }
    cur = next;
  }
  // Tested only at the end, since an absolute name starts at "/" and is outside root until it has
  // descended far enough.
  if (!within(real_root, cur)) {
    return fail(wrapf(ErrOutsideRoot, "{} resolves to {}, outside {}", name, cur, real_root));
  }
  return cur;
}

}  // namespace tessarune::path
