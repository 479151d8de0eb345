// Guarded writes: every change of the tree names a file by its configuration-relative path, passes
// a path gate, and is tried on the whole tree in memory before it reaches the disk. The file's
// revision must still be the one the caller edited, a provider file may not carry `api_key`, the
// tree with the change must load and validate, and no agent may drop out of it. Only then is the
// file replaced atomically and marked. The write operations themselves are members of Service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "spec/config.h"

namespace tessarune::spec {

// The kinds of refusal; the settings routes send them as error codes.
inline constexpr std::string_view KindPathInvalid = "config_path_invalid";
inline constexpr std::string_view KindWouldBreakMerge = "config_would_break_merge";
inline constexpr std::string_view KindWriteConflict = "config_write_conflict";
inline constexpr std::string_view KindKeyFieldRetired = "config_key_field_retired";

// The payload of a refusal. Its text is "<kind>: <rel>: <message>", or "<kind>: <message>" without
// a path; the cause, when there is one, is the load that failed.
struct WriteError {
  std::string Kind;
  std::string Rel;  // the path as given; for a batch, all its paths joined with ", "
  std::string Message;
};
Error writeError(std::string_view kind, std::string rel, std::string message,
                 std::optional<Error> cause = std::nullopt);
// err, or an error it wraps, is a refusal of this kind.
bool IsWriteError(const Error& err, std::string_view kind);

// One file of a batch.
struct File {
  std::string Rel;
  std::string Content;
};

struct FileContent {
  std::string Content;
  std::string Revision;  // "" for an absent file
};

// A write's new revision, and the validated generation with the change.
struct Written {
  std::string Revision;
  ConfigPtr Config;
};

// A batch's configuration version after the writes, and the generation with the batch.
struct BatchWritten {
  std::string Version;
  ConfigPtr Config;
};

// The read gate: the path names a file of a section in the form that section loads. Returns the
// section's row.
Result<Category> ValidateReadPath(std::string_view path);
// The read gate, the section is editable, and the file name leaves room for the name of the
// write's temporary file.
Result<Category> ValidatePath(std::string_view path);

// The first 8 hexadecimal digits of the content's SHA-256.
std::string Revision(std::string_view content);

// The temporary-file suffix of one atomic write of the tree: unique per write, so two writers of
// one file (two services, two processes) never share a temporary file, and a name planted beside
// the target is never written through.
std::string tmpSuffix();
inline constexpr size_t kTmpSuffixSize = 21;  // ".tmp-" and 16 hexadecimal digits

// The 1-based line of a top-level `api_key:` in content, 0 when there is none.
int apiKeyLine(std::string_view content);
std::string apiKeyRetiredMessage(std::string_view path);

// The agents of before that are neither allowed to go nor in after, ascending; empty when either
// generation is missing.
std::vector<std::string> agentsLostBy(const Config* before, const Config* after,
                                      const std::vector<std::string>& allowed);
// "the change would leave the agent <id> out of the tree: <reason>".
std::string lostAgentMessage(const std::string& id, const Config& after);

}  // namespace tessarune::spec
