// Pieces the package's files share; not part of its contract.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "kb/catalog.h"
#include "kb/store.h"

namespace tessarune::kb {

inline constexpr std::string_view kCatalogName = "catalog.md";

// The pieces of an entry that its embed text holds, as the lexical score tells them apart.
enum class TextPart : uint8_t {
  title,
  summary,
  heading,  // a section title or a link
};
// Told of each piece as it is appended: its byte range in the text (which may end past a trimmed end).
using TextPartSink = std::function<void(TextPart kind, size_t begin, size_t end)>;

// The embed text of e (Entry::EmbedText), reporting each piece to part when one is given.
std::string embedText(const Entry& e, const TextPartSink& part);

// What stands between the fields of a catalog line, and between section titles.
inline constexpr std::string_view kFieldSep = "  \u00b7  ";
inline constexpr std::string_view kSectionSep = " \u00b7 ";

// The sections as Section::String gives them, kSectionSep between them.
std::string joinSections(const std::vector<Section>& sections);

// n bytes from the system's random source; none when it fails.
std::optional<std::string> system_random(size_t n);

// The stat of path; none when the stat fails.
std::optional<fileStamp> statStamp(const std::string& path);

// Reads path whole, up to 20 times 2 ms apart; a missing file ends at once.
Result<std::string> readFileRetry(const std::string& path);

// ".tmp." and 8 lower-case hexadecimal digits (base 36 of the clock if the random source fails).
std::string newTmpSuffix();

// The sidecar file's bytes: a magic, a format version, the payload's length and digest, and the
// record itself. decode_sidecar refuses anything else (another format, a cut or damaged file).
std::string encode_sidecar(const Derived& der);
Result<Derived> decode_sidecar(std::string_view bytes);

// "catalog.md" as one commit attempt read it.
struct Store::CatalogRead {
  kb::Catalog cat;
  std::optional<std::string> raw;  // none: the file does not exist
};

struct Merged {
  Derived der;
  Catalog cat;
  ReconcileResult result;
};

// Merges the request's fresh entries into cat, keeping what a person wrote by hand.
Merged mergeCatalog(const Derived& der, const Catalog& cat, const ReconcileRequest& req);

// Installs each vector whose source text still equals its merged entry's embed text.
void embedInto(Derived& der, const std::vector<Entry>& merged,
               const std::map<std::string, ComputedVector>& vectors);

}  // namespace tessarune::kb
