// The agent tools over one index: kb_search answers a question with outlines of the best
// documents; kb_index re-indexes named corpus files and answers with the run's result as JSON.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "framework/tool.h"
#include "kb/indexer.h"
#include "kb/retriever.h"
#include "kb/store.h"

namespace tessarune::kb {

inline constexpr std::string_view kSearchToolName = "kb_search";
inline constexpr std::string_view kIndexToolName = "kb_index";

struct SearchConfig {
  std::shared_ptr<kb::Retriever> Retriever;  // required
  std::string Instruction;                   // put before every query
  int64_t TopK = 0;                          // 5 when 0 or less
};

struct IndexToolConfig {
  std::shared_ptr<kb::Store> Store;
  std::shared_ptr<FileIndexer> Indexer;
  std::string CorpusDir;    // the project root joined with corpus_dir
  std::string ProjectRoot;  // what the model's paths are relative to
  std::map<std::string, std::string> Headers;
};

// The arguments of kb_search; a missing key reads as its empty value.
struct SearchInput {
  std::string Query;
  int64_t TopK = 0;
};
void from_json(const nlohmann::json& j, SearchInput& in);

// The arguments of kb_index; a missing or null list reads as empty.
struct IndexInput {
  std::vector<std::string> Paths;
};
void from_json(const nlohmann::json& j, IndexInput& in);

Result<std::shared_ptr<const framework::Tool>> NewSearchTool(SearchConfig cfg);
Result<std::shared_ptr<const framework::Tool>> NewIndexTool(IndexToolConfig cfg);

// Paths relative to the project root (or absolute) as corpus-relative paths, in the given order.
Result<std::vector<std::string>> CorpusRel(std::string_view project_root, std::string_view corpus_dir,
                                           const std::vector<std::string>& paths);

// The text kb_search answers with.
std::string renderHits(const std::vector<Hit>& hits);

}  // namespace tessarune::kb
