/*
 * Builds release archives in memory, shell scripts that act as the server program, and sorted
 * directory listings for comparison. make_archive hands its entries one by one to libarchive,
 * whose output collect appends to a string in the caller's frame, so that string has to live until
 * the archive is closed. make_gzip_bomb instead writes its tar header by hand and joins separately
 * compressed gzip members. A libarchive failure surfaces as std::runtime_error.
 */
#include "archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace tessarune::desktop::binary::testing {
namespace {

la_ssize_t collect(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Warnings pass: ARCHIVE_WARN is -20, so only ARCHIVE_FAILED (-25) and ARCHIVE_FATAL (-30) throw.
void check(archive* a, int r) {
  if (r < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
}

void add(archive* a, const Entry& e) {
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, e.name.c_str());
  archive_entry_set_perm(entry, e.mode);
  archive_entry_set_mtime(entry, 1700000000, 0);
  switch (e.kind) {
    case Entry::Kind::file:
      archive_entry_set_filetype(entry, AE_IFREG);
      // The tar header carries the size, so it has to be known before the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
      break;
    case Entry::Kind::dir:
      archive_entry_set_filetype(entry, AE_IFDIR);
      break;
    case Entry::Kind::symlink:
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
      break;
    case Entry::Kind::hardlink:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.content.c_str());
      break;
  }
  check(a, archive_write_header(a, entry));
  // A link's content is its target and already went into the header, so only files write data.
  if (e.kind == Entry::Kind::file && !e.content.empty()) {
    if (archive_write_data(a, e.content.data(), e.content.size()) < 0) throw std::runtime_error("write data");
  }
  archive_entry_free(entry);
}

// The bytes compressed as one gzip member.
std::string gzip(std::string_view bytes) {
  std::string out;
  archive* a = archive_write_new();
  check(a, archive_write_add_filter_gzip(a));
  check(a, archive_write_set_format_raw(a));
  // Without this the last block is padded, and the padding would end up between joined members.
  check(a, archive_write_set_bytes_in_last_block(a, 1));
  check(a, archive_write_open(a, &out, nullptr, collect, nullptr));
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "raw");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
  check(a, archive_write_header(a, entry));
  if (archive_write_data(a, bytes.data(), bytes.size()) < 0) throw std::runtime_error("write data");
  archive_entry_free(entry);
  check(a, archive_write_close(a));
  archive_write_free(a);
  return out;
}

// A ustar header block for a regular file of size bytes.
std::string ustar_header(const std::string& name, uint64_t size) {
  std::string h(512, '\0');
  auto put = [&h](size_t at, std::string_view v) { std::copy(v.begin(), v.end(), h.begin() + at); };
  put(0, name.substr(0, 100));
  put(100, fmt::format("{:07o}", 0644));
  put(108, fmt::format("{:07o}", 0));
  put(116, fmt::format("{:07o}", 0));
  // Eleven octal digits reach just under 8 GiB; 2 GiB, for example, becomes 20000000000.
  put(124, fmt::format("{:011o}", size));
  put(136, fmt::format("{:011o}", 1700000000));
  put(148, "        ");  // the checksum counts its own field as blanks
  h[156] = '0';
  // The explicit length keeps the NUL inside the literal, and the split keeps \0 from joining the
  // zeros as one octal escape.
  put(257, std::string_view("ustar\0"
                            "00",
                            8));
  unsigned sum = 0;
  // Unsigned, so that bytes above 127 add to the sum.
  for (unsigned char c : h) sum += c;
  put(148, fmt::format("{:06o}", sum));
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

}  // namespace

// Decompressing joined gzip members yields their contents joined, so 2 GiB is one compressed 16
// MiB piece appended 128 times. Any remainder would make the data longer than the header says,
// hence the check.
std::string make_gzip_bomb(const std::string& name, uint64_t size) {
  constexpr uint64_t kPiece = uint64_t{16} << 20;
  if (size % kPiece != 0) throw std::invalid_argument("the size is not a whole number of pieces");
  const std::string zeros = gzip(std::string(kPiece, '\0'));
  std::string out = gzip(ustar_header(name, size));
  for (uint64_t done = 0; done < size; done += kPiece) out += zeros;
  out += gzip(std::string(1024, '\0'));  // the end of the archive
  return out;
}

std::string make_archive(Format format, const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  if (format == Format::zip) {
    check(a, archive_write_set_format_zip(a));
  } else {
    check(a, archive_write_add_filter_gzip(a));
    check(a, archive_write_set_format_pax_restricted(a));
  }
  check(a, archive_write_set_bytes_in_last_block(a, 1));
  check(a, archive_write_open(a, &out, nullptr, collect, nullptr));
  for (const Entry& e : entries) add(a, e);
  check(a, archive_write_close(a));
  archive_write_free(a);
  return out;
}

// An argument matching neither case prints nothing and exits 0.
std::string program(const std::string& version_action, const std::string& help_action) {
  return "#!/bin/sh\ncase \"$1\" in\n  version) " + version_action + " ;;\n  --help) " + help_action +
         " ;;\nesac\n";
}

std::string good_program(const std::string& tag) {
  return program("echo " + tag, kFullHelp);
}

std::vector<std::string> tree(const std::string& root) {
  namespace sfs = std::filesystem;
  std::vector<std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    std::string rel = sfs::relative(e.path(), root).string();
    // Asked first, because is_directory follows links and would take a link to a directory for a
    // directory.
    if (e.is_symlink()) {
      rel += " -> " + sfs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      rel += "/";
    }
    out.push_back(rel);
  }
  // Directory iteration has no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tessarune::desktop::binary::testing
