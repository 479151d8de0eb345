// The small records a configuration load passes between its steps: a pending change that stands in
// for a file, a deferred notice, the error that names its file, the error that remembers an agent
// file's front-matter shift, and the strict decoder every section loader reads files with.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "yaml/yaml.h"

namespace tessarune::spec {

// A pending change of one file of the tree, tested before anything touches the disk.
struct mutation {
  std::string Rel;  // configuration-relative, forward slashes: "agents/main.md"
  bool Delete = false;
  std::string Content;  // ignored when Delete is set
};
// Pending changes by Rel, at most one per path.
using Pending = std::map<std::string, mutation>;

// A finding of a load that does not stop it.
struct Notice {
  std::string Path;  // configuration-relative; empty when no single file is concerned
  std::string Message;
};

// The payload of an error that concerns one file. The error's text is its cause's text alone; the
// cause is the error's cause. Found with as<FileError>.
struct FileError {
  std::string Path;
};
Error file_error(std::string path, const Error& cause);

// The payload of a failed front-matter decode: how many lines stand in front of the opening "---",
// to add to the reader's line numbers. The text is the cause's.
struct parseShift {
  int lines = 0;
};
Error parse_shift_error(int lines, const Error& cause);

// "the file is empty (or contains only comments)", found by identity through wrapping.
inline const Error& ErrEmptyFile = yaml::ErrEmpty;

// The first YAML document of content into target, over its prefilled values, refusing keys the
// record does not declare. Fails with ErrEmptyFile or the reader's own error, never wrapped. The
// values the decoder tolerated (lenient durations that fell back) are appended to *tolerated.
template <class T>
Result<void> decodeStrict(std::string_view content, T& target, std::vector<yaml::Note>* tolerated = nullptr) {
  std::vector<yaml::Note> notes = TRY(yaml::decode_strict(content, target));
  if (tolerated != nullptr) tolerated->insert(tolerated->end(), notes.begin(), notes.end());
  return ok();
}

}  // namespace tessarune::spec
