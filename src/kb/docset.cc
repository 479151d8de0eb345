// Scoring every document per query without building its texts again.
//
// A term holds identifier characters or one Han character only, never a line feed, a blank or a
// colon, so an occurrence never spans two pieces of an embed text and the piece it falls in tells
// which of the three texts of the lexical score holds it.
#include "kb/docset.h"

#include <string.h>

#include <algorithm>

#include "kb/internal.h"
#include "kb/score.h"

namespace tessarune::kb {
namespace {

// The best a term achieved in one document, in rising order.
enum Tier : uint8_t { none, in_title_summary, whole_word, in_heading };

constexpr double kTierScore[] = {0, 0.4, 0.8, 1.0};

bool identByte(char c) {
  return isIdentRune(static_cast<unsigned char>(c));
}

// The piece of a document that holds [at, at + len), if any.
const DocSet::Piece* pieceAt(const DocSet& set, size_t doc, size_t at, size_t len) {
  const auto first = set.pieces.begin() + static_cast<std::ptrdiff_t>(set.piece_starts[doc]);
  const auto last = set.pieces.begin() + static_cast<std::ptrdiff_t>(set.piece_starts[doc + 1]);
  auto it =
      std::upper_bound(first, last, at, [](size_t pos, const DocSet::Piece& p) { return pos < p.begin; });
  if (it == first) return nullptr;
  --it;
  return at + len <= it->end ? &*it : nullptr;
}

Tier tierOf(const DocSet& set, size_t doc, size_t at, size_t len) {
  const size_t begin = set.starts[doc];
  const size_t size = set.starts[doc + 1] - 1 - begin;
  const DocSet::Piece* piece = pieceAt(set, doc, at, len);
  const auto kind = piece ? static_cast<TextPart>(piece->kind) : TextPart::summary;
  if (piece && kind != TextPart::summary) return in_heading;  // the title is a heading too
  const bool before = at > 0 && identByte(set.text[begin + at - 1]);
  const bool after = at + len < size && identByte(set.text[begin + at + len]);
  if (!before && !after) return whole_word;
  return piece ? in_title_summary : none;
}

}  // namespace

std::shared_ptr<const DocSet> makeDocSet(std::vector<docState> docs) {
  auto set = std::make_shared<DocSet>();
  set->norms.reserve(docs.size());
  set->starts.reserve(docs.size() + 1);
  set->piece_starts.reserve(docs.size() + 1);
  for (const docState& d : docs) {
    const auto v = d.Vector.values();
    set->norms.push_back(dot(v, v));
    set->has_vectors = set->has_vectors || !v.empty();
    set->starts.push_back(set->text.size());
    set->piece_starts.push_back(set->pieces.size());
    const std::string text = embedText(d.Entry, [&](TextPart kind, size_t begin, size_t end) {
      set->pieces.push_back(
          {static_cast<uint32_t>(begin), static_cast<uint32_t>(end), static_cast<uint8_t>(kind)});
    });
    // A piece that ran into the trimmed end of the text ends with it.
    for (size_t i = set->piece_starts.back(); i < set->pieces.size(); ++i) {
      DocSet::Piece& p = set->pieces[i];
      p.end = std::min<uint32_t>(p.end, static_cast<uint32_t>(text.size()));
      p.begin = std::min(p.begin, p.end);
    }
    set->text += text;
    set->text += '\n';
  }
  set->starts.push_back(set->text.size());
  set->piece_starts.push_back(set->pieces.size());
  set->docs = std::move(docs);
  return set;
}

std::vector<double> lexScores(const DocSet& set, const std::vector<std::string>& terms) {
  const size_t n = set.docs.size();
  std::vector<double> sums(n, 0.0);
  if (terms.empty()) return sums;
  std::vector<uint8_t> tiers(n, none);
  std::vector<size_t> touched;
  const char* const hay = set.text.data();
  const size_t hay_size = set.text.size();
  for (const std::string& term : terms) {
    size_t pos = 0;
    size_t doc = 0;
    while (pos < hay_size) {
      const void* found = memmem(hay + pos, hay_size - pos, term.data(), term.size());
      if (!found) break;
      const size_t at = static_cast<size_t>(static_cast<const char*>(found) - hay);
      while (set.starts[doc + 1] <= at) ++doc;
      const size_t local = at - set.starts[doc];
      // The line feed after each text keeps an occurrence from running into the next text.
      const Tier tier = at + term.size() < set.starts[doc + 1] ? tierOf(set, doc, local, term.size()) : none;
      if (tier > tiers[doc]) {
        if (tiers[doc] == none) touched.push_back(doc);
        tiers[doc] = tier;
      }
      pos = tiers[doc] == in_heading ? set.starts[doc + 1] : at + 1;
    }
    for (size_t d : touched) {
      sums[d] += kTierScore[tiers[d]];
      tiers[d] = none;
    }
    touched.clear();
  }
  for (double& s : sums) s /= static_cast<double>(terms.size());
  return sums;
}

}  // namespace tessarune::kb
