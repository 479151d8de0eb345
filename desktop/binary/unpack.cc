/*
 * Unpacks a zip or gzipped tar below one directory and finds the program in the result. Each
 * entry's name is first turned into a path checked to lie inside that directory, then its type
 * decides whether a directory is made, a file is written or the entry is passed over. File data
 * flows from the archive reader through the byte bound into the file writer, and one remaining
 * allowance serves the whole archive.
 */
#include "desktop/binary/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "desktop/binary/files.h"

namespace tessarune::desktop::binary {
namespace {

constexpr size_t kBlock = 64 << 10;

enum class Format { tar_gz, zip };

// The texts of the two formats' reading failures.
struct Texts {
  const char* open;    // the archive file cannot be opened
  const char* header;  // the archive's structure cannot be read
};

Texts texts_of(Format f) {
  if (f == Format::zip) return {"binary: open the zip", "binary: open the zip"};
  return {"binary: open the archive", "binary: read the archive"};
}

Error archive_error(archive* a) {
  // The library may have no text for a failure, and building an Error from a null pointer must be
  // avoided.
  const char* s = archive_error_string(a);
  return Error(s != nullptr ? s : "unreadable archive");
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The current entry's data, piece by piece.
Source entry_data(archive* a) {
  // Reads from wherever the archive stands, so it must be drained before the next header is read.
  return [a]() -> Result<std::string> {
    std::string buf(kBlock, '\0');
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return fail(archive_error(a));
    buf.resize(static_cast<size_t>(n));
    return buf;
  };
}

Result<void> make_dir(const std::string& dir) {
  if (auto r = fs::make_dirs(dir, 0700); !r) return fail(wrapf(r.error(), "binary: make {}", dir));
  return ok();
}

// What is left of the bound on the bytes unpacked, and the bound itself for its message.
struct Room {
  // left is shared by all files: with a max of 512, a file of 300 leaves 212, and a second of 250
  // fails although each would fit alone.
  uint64_t max, left;
};

Result<void> write_entry(archive* a, Format f, const std::string& name, const std::string& target,
                         Room& room) {
  // An archive may list a file before its directory, or not list the directory at all.
  TRY(make_dir(path::dir(target)));
  auto written = writeFile(target, 0700, bounded(entry_data(a), room.left));
  if (written) return ok();
  const CopyFailure& why = written.error();
  // Tested before the side is looked at, since the bound is part of the source and its error would
  // otherwise pass for a damaged archive.
  if (is(why.cause, ErrOverBound)) {
    return failf("binary: the archive unpacks to more than {}", bound_text(room.max));
  }
  if (!why.source) return fail(wrapf(why.cause, "binary: write {}", target));
  if (f == Format::zip) return fail(wrapf(why.cause, "binary: open {} in the archive", name));
  return fail(wrap("binary: read the archive", why.cause));
}

// Only directories and plain files are made; links (symbolic or hard), devices and FIFOs of a tar
// are passed over. A zip holds nothing else worth telling apart.
enum class Action { dir, file, skip };

Action action_of(Format f, archive_entry* e) {
  const mode_t type = archive_entry_filetype(e);
  if (type == AE_IFDIR) return Action::dir;
  if (f == Format::zip) return Action::file;
  // A tar hard link can also carry the regular type, so the link name has to be checked as well.
  if (type == AE_IFREG && archive_entry_hardlink(e) == nullptr) return Action::file;
  return Action::skip;
}

Result<void> unpack_entries(archive* a, Format f, const std::string& dest, uint64_t max) {
  const Texts t = texts_of(f);
  Room room{.max = max, .left = max};
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return ok();
    // Warnings still come with a usable entry; codes below ARCHIVE_WARN mean the header could not
    // be read.
    if (r < ARCHIVE_WARN) return fail(wrap(t.header, archive_error(a)));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    // Done before the type is known, so a bad name fails the archive even on an entry that would
    // be skipped.
    const std::string target = TRY(safeJoin(dest, name));
    switch (action_of(f, entry)) {
      case Action::dir:
        TRY(make_dir(target));
        break;
      case Action::file:
        TRY(write_entry(a, f, name, target, room));
        break;
      case Action::skip:
        // Unread data needs no draining; the next header call moves past it.
        break;
    }
  }
}

void collect(const std::string& dir, const std::string& name, std::vector<std::string>& found) {
  auto names = fs::list_dir(dir);
  if (!names) return;
  for (const std::string& n : *names) {
    const std::string p = path::join(dir, n);
    struct stat st {};
    // lstat keeps the walk from following a link to a directory, which could lead out of the tree
    // or round in a circle.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      collect(p, name, found);
    } else if (n == name) {
      found.push_back(p);
    }
  }
}

}  // namespace

Result<std::string> safeJoin(const std::string& dest, std::string_view name) {
  if (name.empty()) return failf("binary: the archive has a file with no name");
  if (name.starts_with('/')) return failf("binary: the archive holds an absolute path ({})", name);
  const std::string root = path::clean(dest);
  const std::string target = path::join(root, name);
  // The added slash matters: for the root /a/b, the path /a/bc shares the prefix but lies outside.
  // The root itself is accepted.
  if (target != root && !target.starts_with(root + "/")) {
    return failf("binary: the archive holds a path that points outside ({})", name);
  }
  return target;
}

Result<void> unpack(const std::string& archive_path, const std::string& dest, uint64_t max) {
  Format f;
  // The format comes from the file's name, and just that format is enabled in the reader, so other
  // contents under the name fail to open or read.
  if (archive_path.ends_with(".zip")) {
    f = Format::zip;
  } else if (archive_path.ends_with(".tar.gz")) {
    f = Format::tar_gz;
  } else {
    return failf("binary: I do not know how to unpack {}", path::base(archive_path));
  }
  const Texts t = texts_of(f);
  const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(wrap(t.open, fs::sys_error("open", archive_path, errno)));
  // Declared before the archive handle and so destroyed after it: the reader is freed while its
  // descriptor is still open.
  const FdCloser closer{fd};
  ArchivePtr a(archive_read_new());
  if (f == Format::zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_fd(a.get(), fd, kBlock) != ARCHIVE_OK)
    return fail(wrap(t.header, archive_error(a.get())));
  return unpack_entries(a.get(), f, dest, max);
}

Result<std::string> findBinary(const std::string& root, const std::string& wrapper, const std::string& name) {
  const std::string expected = path::join(root, wrapper, name);
  struct stat st {};
  // The expected place wins at once, even if the same name also occurs elsewhere in the tree.
  if (::lstat(expected.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return expected;
  std::vector<std::string> found;
  collect(root, name, found);
  // No match and several matches fail alike, because picking one of several would be a guess.
  if (found.size() != 1) return failf("binary: the archive does not contain {}", name);
  return found.front();
}

}  // namespace tessarune::desktop::binary
