// Which tool file provides which tools, and what the present tool files switch on and allow.
#include <algorithm>

#include "base/text.h"
#include "spec/config.h"

namespace tessarune::spec {
namespace {

// One row pairs a bare file name with the tools it provides; the functions that return a path put
// "tools/" in front.
struct ToolFile {
  std::string_view file;
  std::vector<std::string_view> tools;  // as the model sees them
};

const std::vector<ToolFile>& provider_table() {
  static const std::vector<ToolFile> table = {
      {"http.yaml", {"request_get", "request_post", "request_put", "request_delete"}},
      {"web_search.yaml", {"duckduckgo_search"}},
      {"wikipedia.yaml", {"wikipedia_search"}},
      {"kb.yaml", {"kb_search", "kb_index"}},
      {"filesystem.yaml", {"ls", "read_file", "write_file", "edit_file", "glob", "grep", "execute"}},
      {"config.yaml", {decl::ConfigToolNames.begin(), decl::ConfigToolNames.end()}},
  };
  return table;
}

// The allows lists of the present tool files, knowledge base last, each under its path.
std::vector<std::pair<std::string, const decl::List*>> allows_of(const Config& c) {
  // The result holds pointers into c, so c must outlive it. A tool file that is absent adds no
  // row, while the knowledge base row is added whether or not it has a corpus.
  std::vector<std::pair<std::string, const decl::List*>> out;
  if (c.Tools.HTTP) out.emplace_back("tools/http.yaml", &c.Tools.HTTP->Allows);
  if (c.Tools.WebSearch) out.emplace_back("tools/web_search.yaml", &c.Tools.WebSearch->Allows);
  if (c.Tools.Wikipedia) out.emplace_back("tools/wikipedia.yaml", &c.Tools.Wikipedia->Allows);
  if (c.Tools.Filesystem) out.emplace_back("tools/filesystem.yaml", &c.Tools.Filesystem->Allows);
  if (c.Tools.Config) out.emplace_back("tools/config.yaml", &c.Tools.Config->Allows);
  out.emplace_back("tools/kb.yaml", &c.KB.Allows);
  return out;
}

}  // namespace

std::vector<std::string> ToolConfigFiles() {
  std::vector<std::string> out;
  for (const ToolFile& row : provider_table()) out.push_back("tools/" + std::string(row.file));
  // Sorting makes the result independent of the row order in the table, so tools/config.yaml comes
  // before tools/http.yaml.
  std::sort(out.begin(), out.end());
  return out;
}

// Scans the rows for an exact name, so "grep" gives "tools/filesystem.yaml". A tool that no row
// provides gives an empty string.
std::string ToolConfigFile(std::string_view tool) {
  for (const ToolFile& row : provider_table()) {
    if (std::find(row.tools.begin(), row.tools.end(), tool) != row.tools.end()) {
      return "tools/" + std::string(row.file);
    }
  }
  return {};
}

// Covers just the HTTP, web search and Wikipedia files. The knowledge base tools depend on a
// corpus directory and are added by knownToolNames.
std::vector<std::string> Config::EnabledToolNames() const {
  std::vector<std::string> out;
  if (Tools.HTTP) {
    // An HTTP file without methods still switches on GET, and nothing that sends a body.
    if (Tools.HTTP->Methods.empty()) out.emplace_back("request_get");
    for (const std::string& m : Tools.HTTP->Methods) {
      // Case and outer spaces do not count: " POST " becomes request_post. Any other method, such
      // as "patch", is skipped without a notice here.
      const std::string method = text::to_lower(text::trim_space(m));
      if (method == "get" || method == "post" || method == "put" || method == "delete") {
        out.push_back("request_" + method);
      }
    }
  }
  if (Tools.WebSearch) out.emplace_back("duckduckgo_search");
  if (Tools.Wikipedia) out.emplace_back("wikipedia_search");
  return out;
}

// Joins the lists in the order of allows_of and keeps duplicates; empty entries are dropped,
// unlike in ToolAllows, which copies each list as it stands.
std::vector<std::string> Config::AllowedTools() const {
  std::vector<std::string> out;
  for (const auto& [file, allows] : allows_of(*this)) {
    std::copy_if(allows->begin(), allows->end(), std::back_inserter(out),
                 [](const auto& t) { return !t.empty(); });
  }
  return out;
}

std::map<std::string, std::vector<std::string>> Config::ToolAllows() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [file, allows] : allows_of(*this)) out.emplace(file, *allows);
  return out;
}

}  // namespace tessarune::spec
