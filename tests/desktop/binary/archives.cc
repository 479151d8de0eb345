#include "archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace tessarune::desktop::binary::testing {
namespace {

la_ssize_t collect(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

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
  if (e.kind == Entry::Kind::file && !e.content.empty()) {
    if (archive_write_data(a, e.content.data(), e.content.size()) < 0) throw std::runtime_error("write data");
  }
  archive_entry_free(entry);
}

}  // namespace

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
    if (e.is_symlink()) {
      rel += " -> " + sfs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      rel += "/";
    }
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tessarune::desktop::binary::testing
