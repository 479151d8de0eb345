// Release archives and stand-in server programs, made by the tests themselves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessarune::desktop::binary::testing {

struct Entry {
  enum class Kind { file, dir, symlink, hardlink };
  std::string name;
  std::string content;  // a file's bytes, or a link's target
  Kind kind = Kind::file;
  mode_t mode = 0644;
};

enum class Format { tar_gz, zip };

// The archive's bytes, entries in the order given, written with libarchive.
std::string make_archive(Format format, const std::vector<Entry>& entries);

// A gzip-compressed tar archive whose one file, name, holds size zero bytes (a whole number of
// 16 MiB), made of gzip members with the zeros compressed once, so that it costs little to make
// and a few MiB to hold however much it unpacks to.
std::string make_gzip_bomb(const std::string& name, uint64_t size);

// A shell script standing in for the server program: "version" runs version_action, "--help"
// runs help_action.
std::string program(const std::string& version_action, const std::string& help_action);
// One that prints tag as its version and a help text naming both root flags.
std::string good_program(const std::string& tag);
inline constexpr const char* kFullHelp =
    "echo 'usage: tessarune [--config-root dir] [--tessarune-root dir] [--default-project-root dir]'";

// Every path below root, relative, sorted, directories with a trailing "/"; symbolic links marked
// " -> target".
std::vector<std::string> tree(const std::string& root);

}  // namespace tessarune::desktop::binary::testing
