// The file-system backend behind the agent's file tools (ls, read_file, write_file, edit_file, glob,
// grep) and the system's execute tool.
//
// The tools turn these records into text; a backend error becomes the tool's error. Notices that a
// backend adds to a result begin with "… " (U+2026 and a blank): an extra entry in a listing, or text
// appended to the last match, so that a capped result never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace tessarune::framework {

// What every backend notice begins with.
inline constexpr std::string_view kNotice = "\u2026 ";

// One listed path: a directory entry, a glob match, or a notice (only `path` set).
struct FileInfo {
  std::string path;
  bool is_dir = false;
  std::optional<int64_t> size;  // bytes, when the entry's details could be read
  std::string mod_time;         // RFC 3339, whole seconds, local offset; "" when unknown
};

struct LsInfoRequest {
  std::string path;
};

struct ReadRequest {
  std::string file_path;
  int first_line = 0;  // counted from 1; below 1 means 1
  int limit = 0;       // lines; below 1 means the backend's default
};

struct ReadResult {
  std::string content;
};

struct WriteRequest {
  std::string file_path;
  std::string content;
};

struct EditRequest {
  std::string file_path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

struct GlobInfoRequest {
  std::string pattern;
  std::string path;
};

struct GrepRequest {
  std::string pattern;
  std::string path;
  std::string glob;
  std::string file_type;  // wins over glob
  bool case_insensitive = false;
  bool multiline = false;
  int after = 0;   // lines of context after a match
  int before = 0;  // lines of context before a match
};

// A matching line, or a line of context around one.
struct GrepMatch {
  std::string content;
  std::string path;
  int line = 0;
};

struct ExecuteRequest {
  std::string command;
};

struct ExecOutput {
  std::string output;
  std::optional<int> exit_code;
  bool truncated = false;
};

// Shared by every run of an agent: implementations are safe to call from many threads at once.
class FsBackend {
 public:
  virtual ~FsBackend() = default;

  virtual Result<std::vector<FileInfo>> ls_info(const Context& ctx, const LsInfoRequest& req) const = 0;
  virtual Result<ReadResult> read(const Context& ctx, const ReadRequest& req) const = 0;
  virtual Result<void> write(const Context& ctx, const WriteRequest& req) const = 0;
  virtual Result<void> edit(const Context& ctx, const EditRequest& req) const = 0;
  virtual Result<std::vector<FileInfo>> glob_info(const Context& ctx, const GlobInfoRequest& req) const = 0;
  virtual Result<std::vector<GrepMatch>> grep_raw(const Context& ctx, const GrepRequest& req) const = 0;

  // Starts a command and streams its output while it runs. The call fails only when the command
  // cannot be prepared; what happens afterwards arrives through the stream, whose last item may be
  // an error. Closing the reader early lets the producer drop the rest.
  virtual Result<StreamReader<ExecOutput>> execute_streaming(const Context& ctx,
                                                             const ExecuteRequest& req) const = 0;
};

}  // namespace tessarune::framework
