// The loader of tools/: one fixed file per tool, and the knowledge-base file.
#include <algorithm>
#include <array>

#include "base/text.h"
#include "spec/loaders.h"
#include "spec/parsers.h"

namespace tessarune::spec {
namespace {

// word is the file name without ".yaml". It is both the lookup key of loadTool and the source of
// the names that ToolFileNames lists.
struct ToolFileRow {
  std::string_view word;
  std::string_view description;  // named when the file is empty
};

// A new row also needs its own branch in loadTool: the last else there takes every remaining word
// as the config file, so a row without a branch would be decoded as a ConfigToolsCfg.
constexpr std::array<ToolFileRow, 6> kToolFiles = {{
    {"config", "the configuration tools' exceptions and limits"},
    {"filesystem", "the filesystem tool set's tiers (allows)"},
    {"http", "the HTTP tool's configuration (methods, headers, timeout)"},
    {"kb", "the knowledge base configuration (corpus, index, model)"},
    {"web_search", "the web search configuration (provider, max_results, timeout)"},
    {"wikipedia", "the Wikipedia configuration (top_k, language, timeout)"},
}};

constexpr int64_t kMinReadBytes = 1024;
constexpr int64_t kMaxReadBytes = 1048576;

// A tool file may not be empty: its presence is what switches the tool on.
template <class T>
Result<void> decodeTool(Config& c, const std::string& rel, std::string_view content, T& target,
                        std::string_view description) {
  // Only the empty-file error gets the description added; other decoding errors pass through
  // unchanged.
  auto r = decodeInto(c, rel, content, target);
  if (!r && is(r.error(), ErrEmptyFile)) return fail(wrapf(r.error(), "{} is missing", description));
  return r;
}

// Decodes into a fresh record and hands it back only on success, so the caller can run further
// checks before it replaces anything in Tools.
template <class T>
Result<T> toolRecord(Config& c, const std::string& rel, std::string_view content, const ToolFileRow& row) {
  T record;
  TRY(decodeTool(c, rel, content, record, row.description));
  return record;
}

// Both bounds are inclusive: 1024 passes and 1023 is refused, as is any negative number. Zero
// passes without a range check.
Result<void> validateConfigReadBytes(const decl::ConfigToolsCfg& cfg) {
  const int64_t n = cfg.MaxReadBytes;
  if (n == 0 || (n >= kMinReadBytes && n <= kMaxReadBytes)) return ok();
  return failf("max_read_bytes is {}; it must be between {} and {}", n, kMinReadBytes, kMaxReadBytes);
}

Result<void> loadKB(Config& c, const std::string& rel, std::string_view content, const ToolFileRow& row) {
  // Works on a copy of the current KB, which is put back only at the end, so a failed decode
  // leaves c.KB as it was.
  decl::KB kb = c.KB;
  TRY(decodeTool(c, rel, content, kb, row.description));
  if (!kb.CorpusLegacy.empty()) {
    c.add_notice({rel,
                  "the key `corpus` was renamed to `corpus_dir` — the value is a directory, and every other "
                  "directory key says so (`data_dir`, `static_dir`); rename it to keep the notice away"});
    // The new key wins when both are present. A file with only "corpus: docs" ends with CorpusDir
    // "docs"; one that also has "corpus_dir: kb" keeps "kb". The notice is given in both cases.
    if (kb.CorpusDir.empty()) kb.CorpusDir = kb.CorpusLegacy;
  }
  // Cleared so that later readers of c.KB find the directory in CorpusDir alone.
  kb.CorpusLegacy.clear();
  c.KB = std::move(kb);
  return ok();
}

}  // namespace

const std::vector<std::string>& ToolFileNames() {
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid. Sorting keeps the list in order even if the table is not.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const ToolFileRow& row : kToolFiles) out.push_back(std::string(row.word) + ".yaml");
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

std::string toolFileList() {
  return text::join(ToolFileNames(), ", ");
}

// The table decides which files are accepted; the branches then choose the record type. Each field
// of Tools is assigned last, after decoding and checks, so a refused file does not leave a
// half-filled record there.
Result<void> Config::loadTool(const std::string& file, std::string_view content) {
  const std::string word = trimSuffix(file, ".yaml");
  const auto row = std::ranges::find(kToolFiles, word, &ToolFileRow::word);
  if (row == kToolFiles.end()) {
    return failf("tools/ accepts one file per tool: {}; unknown file {}", toolFileList(), text::quote(file));
  }
  const std::string rel = "tools/" + file;
  if (word == "kb") return loadKB(*this, rel, content, *row);
  if (word == "http") {
    auto r = TRY(toolRecord<decl::HTTPToolsCfg>(*this, rel, content, *row));
    // Called only for its error: the parsed proxy is discarded and the record keeps the text. A
    // bad proxy thus fails the load instead of the first request.
    TRY(ParseProxy(r.Proxy));
    Tools.HTTP = std::move(r);
  } else if (word == "web_search") {
    auto r = TRY(toolRecord<decl::WebSearchCfg>(*this, rel, content, *row));
    TRY(ParseProxy(r.Proxy));
    Tools.WebSearch = std::move(r);
  } else if (word == "wikipedia") {
    Tools.Wikipedia = TRY(toolRecord<decl::WikipediaCfg>(*this, rel, content, *row));
  } else if (word == "filesystem") {
    Tools.Filesystem = TRY(toolRecord<decl::FilesystemCfg>(*this, rel, content, *row));
  } else {
    // Only "config" can reach this branch, since unknown words were refused above and the other
    // five are handled before it.
    auto r = TRY(toolRecord<decl::ConfigToolsCfg>(*this, rel, content, *row));
    TRY(validateConfigReadBytes(r));
    Tools.Config = std::move(r);
  }
  return ok();
}

}  // namespace tessarune::spec
