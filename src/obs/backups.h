// The backups of a rotating log file: their names and their gzip copies. Private to the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace tessarune::obs::detail {

// The parts of a log file's path that the names of its backups keep.
struct LogName {
  std::string dir;
  std::string stem;  // the file name without its extension
  std::string ext;   // from the last ".", or empty
};
LogName split_log_name(std::string_view path);

// "<dir>/<stem>-<YYYY-MM-DDTHH-MM-SS.mmm><ext>" at the time's own offset; a sequence number above
// 0 is added as "-<n>" after the stamp.
std::string backup_path(const LogName& name, const CivilTime& at, int seq);

// One file of the log's backups, found by its name.
struct Backup {
  std::string stamp;  // the time stamp, which sorts like the time
  int seq = 0;
  bool gz = false;    // the gzip copy
  std::string plain;  // the path of the uncompressed backup
};
// The backup a file name of name's directory stands for, if it is one.
std::optional<Backup> parse_backup(const LogName& name, std::string_view file_name);

// Writes a gzip copy of src to dst (0600) through "<dst>.tmp" and a rename; on failure nothing
// is left at dst or at the temporary name, and src is never touched.
Result<void> gzip_file(const std::string& src, const std::string& dst);

}  // namespace tessarune::obs::detail
