// Diagnostics and the manifest: two answers about the tree that change nothing.
//
// Diagnostics say whether a content at a path would load: a list of issues, each with its file
// and line, from reading and parsing, the first validation error, every deferred notice as a
// hint, a retired `api_key` line and every agent the change would leave out. The manifest says
// what the tree consists of: its sections, its files with their revisions, the templates and
// skeletons of new files, the declared models and their reasoning levels. Both carry the
// configuration version of the tree on disk. The operations that read the tree are members of
// Service (service.h); the template lookups below need no service.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tessarune::spec {

inline constexpr std::string_view SeverityError = "error";
inline constexpr std::string_view SeverityHint = "hint";

struct Issue {
  std::string Path;  // configuration-relative; empty when no file is concerned
  int Line = 0;      // 1-based line in that file; 0 when there is none
  std::string Severity;
  std::string Message;
};

struct Diagnostics {
  bool OK = true;  // nothing of severity "error"
  std::vector<Issue> Issues;
  std::string ConfigVersion;  // the fingerprint of the tree on disk, taken after the check
};

struct ManifestCategory {
  std::string ID;  // the section's directory
  bool Editable = false;
  bool Hot = false;
  std::string Note;
};

struct ManifestItem {
  std::string Path;  // "<section>/<file>"
  bool Exists = true;
  bool Hot = false;
  std::string Revision;  // empty when the file cannot be read through the read gate
};

struct Manifest {
  std::vector<ManifestCategory> Categories;  // one per section, in table order
  std::vector<ManifestItem> Items;           // section by section, by name within a section
  // Each section's skeleton under its directory, and each embedded template under its path.
  std::map<std::string, std::string> Templates;
  std::vector<std::string> ModelRefs;                               // ascending
  std::map<std::string, std::vector<std::string>> ReasoningLevels;  // only models with levels
  std::string ConfigVersion;
};

// The JSON forms: "path" and "note" and "revision" are left out when empty.
void to_json(json::Ordered& j, const Issue& v);
void to_json(json::Ordered& j, const Diagnostics& v);
void to_json(json::Ordered& j, const ManifestCategory& v);
void to_json(json::Ordered& j, const ManifestItem& v);
void to_json(json::Ordered& j, const Manifest& v);

// The issues of a failed load of the file at path: the line shift of an agent's front matter and
// the path of the file the error names are applied to each message of the innermost error.
std::vector<Issue> parseIssues(std::string_view path, const Error& err);
// One error issue from a reader's message, its "line N: " segment taken as the line.
Issue yamlIssue(std::string_view path, std::string_view message, int shift);

// The embedded templates of a section, by path: the files of agents, server, tools and mcps, the
// skill folders of skills, nothing for llm (its templates are the starter tree's own).
std::map<std::string, std::string> Templates(std::string_view section);
// The embedded template of exactly this path, else its section's skeleton. Fails only with the
// write gate's refusal.
Result<std::string> TemplateFor(std::string_view path, const std::vector<std::string>& modelRefs);
// The text a new file of the section starts from; the agents skeleton lists the model references.
std::string Skeleton(std::string_view section, const std::vector<std::string>& modelRefs);

}  // namespace tessarune::spec
