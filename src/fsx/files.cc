/*
 * Lists a directory and reads, writes and edits one file. Listing and reading take their path from
 * resolve, which sets no boundary; writing and editing take it from resolve_write, which can
 * refuse it. A change then goes one of two ways: a path the gate owns is handed to the gate, and
 * another one is written by replace_file. Listings and reads are capped, and a cut result ends
 * with a kNotice text.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "fsx/fsx.h"
#include "fsx/internal.h"

namespace tessarune::fsx {

using framework::FileInfo;

namespace {

constexpr int kDefaultReadLines = 2000;

// Counts without overlap: the search resumes after the whole of part, so "aa" occurs twice in
// "aaaa" and once in "aaa". part must not be empty, or the search would stay at one position for
// ever; edit rejects an empty old string first.
size_t count_occurrences(std::string_view s, std::string_view part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string_view::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace

Result<std::vector<FileInfo>> Local::ls_info(const Context& ctx, const framework::LsInfoRequest& req) const {
  const std::string dir = resolve(ctx, req.path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<FileInfo>{};
    if (errno == EACCES || errno == EPERM) return failf("permission denied: {}", dir);
    return fail(wrap("failed to read directory", fs::sys_error("open", dir, errno)));
  }
  struct Item {
    std::string name;
    unsigned char type;
  };
  std::vector<Item> items;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      items.push_back({e->d_name, e->d_type});
  }
  // dfd belongs to d, so d stays open until the last fstatat, and each way out of the loop leads
  // to closing d, not dfd.
  const int dfd = ::dirfd(d);
  // Sorting comes before the cap, so a large directory keeps its first names in byte order,
  // whatever order readdir gave.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });

  std::vector<FileInfo> out;
  for (const Item& item : items) {
    if (out.size() == kMaxResults) break;
    if (ctx.done()) {
      ::closedir(d);
      return fail(context_error(ctx));
    }
    FileInfo info;
    struct stat st {};
    const bool have = ::fstatat(dfd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // A link to a directory is listed as what it is: a link.
    info.is_dir = item.type == DT_DIR || (item.type == DT_UNKNOWN && have && S_ISDIR(st.st_mode));
    info.path = info.is_dir ? item.name + "/" : item.name;
    if (have) {
      info.size = static_cast<int64_t>(st.st_size);
      info.mod_time = Time::from_unix(st.st_mtim.tv_sec).local().rfc3339();
    }
    out.push_back(std::move(info));
  }
  ::closedir(d);
  if (items.size() > kMaxResults) {
    out.push_back(FileInfo{
        .path = fmt::format("{}{} more entries; list a narrower path", kNotice, items.size() - kMaxResults)});
  }
  return out;
}

Result<framework::ReadResult> Local::read(const Context& ctx, const framework::ReadRequest& req) const {
  const std::string target = resolve(ctx, req.file_path);
  PlainFile::Fault fault;
  auto file = PlainFile::open(target, &fault);
  if (!file) {
    switch (fault) {
      case PlainFile::Fault::not_found:
        return failf("file not found: {}", target);
      case PlainFile::Fault::stat:
        return fail(wrap("failed to stat file", file.error()));
      default:
        return fail(wrap("failed to open file", file.error()));
    }
  }
  // No shortcut for a size of 0: files under /proc report it and still have content.
  const int first = std::max(req.first_line, 1);
  const int limit = req.limit < 1 ? kDefaultReadLines : req.limit;
  std::string content;
  bool capped = false;
  int line = 1, taken = 0;
  // Kept across chunks, because a line may span several of them; it is true only when the next
  // byte begins a line.
  bool line_start = true;
  while (taken < limit && !capped) {
    auto chunk = file->read(4096);
    if (!chunk) return fail(wrap("error reading file", wrapf(chunk.error(), "read {}", target)));
    if (chunk->empty()) break;
    std::string_view rest = *chunk;
    while (!rest.empty() && taken < limit && !capped) {
      if (line_start && ctx.done()) return fail(context_error(ctx));
      const size_t nl = rest.find('\n');
      const size_t end = nl == std::string_view::npos ? rest.size() : nl + 1;
      if (line >= first) {
        content.append(rest.substr(0, end));
        // The test follows the append, so content may pass the cap by up to one chunk before it is
        // cut, and content of exactly kReadByteCap bytes counts as whole.
        capped = content.size() > kReadByteCap;
      }
      line_start = nl != std::string_view::npos;
      if (line_start) {
        if (line >= first) ++taken;
        ++line;
      }
      rest.remove_prefix(end);
    }
  }
  if (capped) {
    content.resize(text::cut_utf8(content, kReadByteCap).size());
    content +=
        fmt::format("\n{}the read stopped at its cap of {} bytes; read fewer lines or start at a later line",
                    kNotice, kReadByteCap);
  } else if (content.ends_with('\n')) {
    // Only one newline goes: "a\n" reads as "a", and "a\n\n" as "a\n".
    content.pop_back();
  }
  return framework::ReadResult{std::move(content)};
}

Result<void> Local::write(const Context& ctx, const framework::WriteRequest& req) const {
  const std::string target = TRY(resolve_write(ctx, req.file_path));
  // The empty revision makes this an unconditional write; edit passes the revision it read.
  if (gate_owns(target)) return gate_->WriteConfig(target, req.content, "");
  if (auto r = fs::make_dirs(path::dir(target), 0755); !r) {
    return fail(wrap("failed to create parent directory", r.error()));
  }
  return replace_file(target, req.content);
}

Result<void> Local::edit(const Context& ctx, const framework::EditRequest& req) const {
  const std::string target = TRY(resolve_write(ctx, req.file_path));
  if (req.old_string.empty()) return failf("old string is required");
  if (req.old_string == req.new_string) return failf("new string must be different from old string");

  const bool gated = gate_owns(target);
  std::string content, revision;
  if (gated) {
    auto file = gate_->ReadConfig(target);
    if (!file) return fail(wrap("failed to read file", file.error()));
    content = std::move(file->content);
    revision = std::move(file->revision);
  } else {
    PlainFile::Fault fault;
    auto file = PlainFile::open(target, &fault);
    if (!file) return fail(wrap("failed to read file", file.error()));
    auto all = fs::read_all(file->fd(), target);
    if (!all) return fail(wrap("failed to read file", all.error()));
    content = std::move(*all);
  }

  const size_t n = count_occurrences(content, req.old_string);
  if (n == 0) return failf("string not found in file: '{}'", req.old_string);
  if (n > 1 && !req.replace_all) {
    return failf("string '{}' appears multiple times. Use replace_all=True to replace all occurrences",
                 req.old_string);
  }
  std::string updated =
      req.replace_all ? text::replace_all(content, req.old_string, req.new_string)
                      : content.replace(content.find(req.old_string), req.old_string.size(), req.new_string);
  // The revision ties the write to the content read above: if the file has changed since, the gate
  // refuses the write, and the newer text is kept.
  if (gated) return gate_->WriteConfig(target, updated, revision);
  return replace_file(target, updated);
}

}  // namespace tessarune::fsx
