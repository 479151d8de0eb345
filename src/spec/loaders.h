// What the section loaders share with the load frame and the write gates: the front-matter split of
// agent files, the accepted tool files, and the checks one file can make alone. The loaders
// themselves are the load* members of Config; the whole-tree rules belong to validation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "spec/config.h"
#include "spec/decl/decl.h"

namespace tessarune::spec {

// An agent file cut into its YAML front matter and its Markdown body.
struct Frontmatter {
  std::string front;  // empty when the file has none
  std::string body;
  int line = 0;  // 1-based line of the opening "---"; 0 without front matter
};
// Fails with "frontmatter closing delimiter not found" when the opening "---" is never closed.
Result<Frontmatter> splitFrontmatter(std::string_view content);

// The file an agent came from: its own, or "agents/<id>.md".
std::string agentFile(const std::string& id, const decl::Agent& a);

// Every entry of an agent's tools must be an exact name or a trailing-"*" prefix.
Result<void> validateAgentTools(std::string_view id, const decl::List& tools);

// "debug", "info", "warn" or "error"; fails (and the loader then uses "info") on a word the log
// level parser refuses.
Result<std::string> normalizeLogLevel(std::string_view level);

// The six file names tools/ accepts, ascending, and the same joined with ", ".
const std::vector<std::string>& ToolFileNames();
std::string toolFileList();

// The first document of content is a mapping with this key.
bool yamlHasKey(std::string_view content, std::string_view key);

// Decodes content strictly into target and keeps the values the decoder tolerated as fallback
// notices under rel, the file's configuration-relative path.
template <class T>
Result<void> decodeInto(Config& c, const std::string& rel, std::string_view content, T& target) {
  std::vector<yaml::Note> notes;
  TRY(decodeStrict(content, target, &notes));
  for (const yaml::Note& n : notes) c.add_fallback({rel, decl::BadDurationNotice(n)});
  return ok();
}

// The file name less suffix, when it ends with it.
std::string trimSuffix(std::string_view name, std::string_view suffix);

}  // namespace tessarune::spec
