// Scoring every document per query without reading every text again.
//
// A term is a run of identifier characters or one Han character, and UTF-8 matches only at
// character boundaries, so each occurrence of a term in an embed text lies inside one word, and the
// word's piece tells which of the three texts of the lexical score hold it. Scanning the distinct
// words instead of the texts gives the same scores, bit for bit (the property test holds it to
// lexScore).
#include "kb/docset.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "kb/internal.h"
#include "kb/score.h"

namespace tessarune::kb {
namespace {

// The best a term achieved in one document, in rising order.
enum Tier : uint8_t { none, in_title_summary, whole_word, in_heading };

constexpr double kTierScore[] = {0, 0.4, 0.8, 1.0};

// The length of the word character at pos (identifier or Han), or 0 when there is none.
size_t wordRuneAt(std::string_view text, size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return isIdentByte(static_cast<char>(b)) ? 1 : 0;
  const text::Decoded d = text::decode_rune(text, pos);
  return d.valid && (isIdentRune(d.rune) || isHanRune(d.rune)) ? static_cast<size_t>(d.size) : 0;
}

struct Piece {
  size_t begin, end;
  TextPart kind;
};

// Collects the words of every document; then lays them out in the set. Words are interned in an
// open-addressing table over one byte buffer, and the documents of each use are gathered in one
// list that a counting sort distributes at the end, so a large corpus costs few allocations.
class Builder {
 public:
  void add(uint32_t doc, const Entry& e) {
    pieces_.clear();
    const std::string text = embedText(e, [&](TextPart kind, size_t begin, size_t end) {
      pieces_.push_back({begin, end, kind});
    });
    size_t piece = 0;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t len = wordRuneAt(text, pos);
      if (len == 0) {
        pos += static_cast<size_t>(text::decode_rune(text, pos).size);
        continue;
      }
      const size_t begin = pos;
      while (len > 0) {
        pos += len;
        len = pos < text.size() ? wordRuneAt(text, pos) : 0;
      }
      while (piece < pieces_.size() && pieces_[piece].end <= begin) ++piece;
      const bool inside =
          piece < pieces_.size() && pieces_[piece].begin <= begin && pos <= pieces_[piece].end;
      const DocSet::Use use{.kind = inside ? static_cast<uint8_t>(pieces_[piece].kind) : kNoPiece,
                            .ident_before = begin > 0 && isIdentByte(text[begin - 1]),
                            .ident_after = pos < text.size() && isIdentByte(text[pos])};
      note(doc, std::string_view(text).substr(begin, pos - begin), use);
    }
  }

  void layOut(DocSet& set) {
    const size_t words = starts_.size();
    std::vector<uint32_t> order(uses_.size());  // a use's place once grouped by word
    set.use_starts.reserve(words + 1);
    for (size_t w = 0; w < words; ++w) {
      set.use_starts.push_back(static_cast<uint32_t>(set.uses.size()));
      for (uint32_t u = first_use_[w]; u != kNone; u = uses_[u].next) {
        order[u] = static_cast<uint32_t>(set.uses.size());
        set.uses.push_back(uses_[u].use);
      }
    }
    set.use_starts.push_back(static_cast<uint32_t>(set.uses.size()));
    std::vector<uint32_t> next(set.uses.size() + 1, 0);
    for (size_t u = 0; u < uses_.size(); ++u) next[order[u] + 1] = uses_[u].docs;
    for (size_t u = 1; u < next.size(); ++u) next[u] += next[u - 1];
    set.doc_starts = next;
    set.doc_ids.resize(occurrences_.size());
    for (const auto& [u, doc] : occurrences_) set.doc_ids[next[order[u]]++] = doc;

    for (size_t w = 0; w < words; ++w) {
      const DocSet::Signature sig = signatureOf(wordAt(w));
      set.word_bytes.push_back(sig.bytes);
      set.word_pairs.push_back(sig.pairs);
    }
    starts_.push_back(static_cast<uint32_t>(bytes_.size()));
    set.word_starts = std::move(starts_);
    set.words = std::move(bytes_);
  }

 private:
  static constexpr uint32_t kNone = 0xffffffff;

  struct UseSlot {
    DocSet::Use use;
    uint32_t next = kNone;      // the next use of the same word
    uint32_t last_doc = kNone;  // the last document noted, so that each is listed once
    uint32_t docs = 0;
  };

  std::string_view wordAt(size_t w) const {
    const size_t end = w + 1 < starts_.size() ? starts_[w + 1] : bytes_.size();
    return std::string_view(bytes_).substr(starts_[w], end - starts_[w] - 1);
  }

  uint32_t intern(std::string_view word) {
    if (2 * (starts_.size() + 1) > table_.size()) grow();
    const size_t mask = table_.size() - 1;
    for (size_t slot = std::hash<std::string_view>()(word) & mask;; slot = (slot + 1) & mask) {
      if (table_[slot] == kNone) {
        table_[slot] = static_cast<uint32_t>(starts_.size());
        starts_.push_back(static_cast<uint32_t>(bytes_.size()));
        bytes_ += word;
        bytes_ += '\n';
        first_use_.push_back(kNone);
        return table_[slot];
      }
      if (wordAt(table_[slot]) == word) return table_[slot];
    }
  }

  void grow() {
    std::vector<uint32_t> old =
        std::exchange(table_, std::vector<uint32_t>(std::max<size_t>(1024, 2 * table_.size()), kNone));
    const size_t mask = table_.size() - 1;
    for (uint32_t w : old) {
      if (w == kNone) continue;
      size_t slot = std::hash<std::string_view>()(wordAt(w)) & mask;
      while (table_[slot] != kNone) slot = (slot + 1) & mask;
      table_[slot] = w;
    }
  }

  void note(uint32_t doc, std::string_view word, const DocSet::Use& use) {
    const uint32_t w = intern(word);
    uint32_t u = first_use_[w];
    while (u != kNone && !(uses_[u].use.kind == use.kind && uses_[u].use.ident_before == use.ident_before &&
                           uses_[u].use.ident_after == use.ident_after)) {
      u = uses_[u].next;
    }
    if (u == kNone) {
      u = static_cast<uint32_t>(uses_.size());
      uses_.push_back({.use = use, .next = first_use_[w]});
      first_use_[w] = u;
    }
    if (uses_[u].last_doc == doc) return;
    uses_[u].last_doc = doc;
    ++uses_[u].docs;
    occurrences_.emplace_back(u, doc);
  }

  std::vector<Piece> pieces_;
  std::string bytes_;             // every distinct word, each followed by a line feed
  std::vector<uint32_t> starts_;  // where each word begins in bytes_
  std::vector<uint32_t> table_;   // word ids by hash; kNone where free
  std::vector<uint32_t> first_use_;
  std::vector<UseSlot> uses_;
  std::vector<std::pair<uint32_t, uint32_t>> occurrences_;  // use, document
};

// The tier of an occurrence at offset at of a term of len bytes in word, used as use says.
Tier tierAt(const DocSet::Use& use, std::string_view word, size_t at, size_t len) {
  if (use.kind == static_cast<uint8_t>(TextPart::title) ||
      use.kind == static_cast<uint8_t>(TextPart::heading)) {
    return in_heading;
  }
  const bool before = at > 0 ? isIdentByte(word[at - 1]) : use.ident_before;
  const bool after = at + len < word.size() ? isIdentByte(word[at + len]) : use.ident_after;
  if (!before && !after) return whole_word;
  return use.kind == static_cast<uint8_t>(TextPart::summary) ? in_title_summary : none;
}

}  // namespace

DocSet::Signature signatureOf(std::string_view word) {
  DocSet::Signature sig;
  for (size_t i = 0; i < word.size(); ++i) {
    const auto b = static_cast<unsigned char>(word[i]);
    sig.bytes |= uint64_t{1} << ((b ^ (b >> 6)) & 63);
    if (i + 1 < word.size()) {
      const auto next = static_cast<unsigned char>(word[i + 1]);
      sig.pairs |= uint64_t{1} << ((b * 7u ^ next) & 63);
    }
  }
  return sig;
}

std::shared_ptr<const DocSet> makeDocSet(std::vector<docState> docs) {
  auto set = std::make_shared<DocSet>();
  Builder words;
  set->rows.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto v = docs[i].Vector.values();
    set->rows.push_back({v.data(), v.size(), lengthOf(v)});
    set->has_vectors = set->has_vectors || !v.empty();
    words.add(static_cast<uint32_t>(i), docs[i].Entry);
  }
  words.layOut(*set);
  set->docs = std::move(docs);
  return set;
}

std::vector<double> lexScores(const DocSet& set, const std::vector<std::string>& terms) {
  const size_t n = set.docs.size();
  std::vector<double> sums(n, 0.0);
  if (terms.empty()) return sums;
  std::vector<uint8_t> tiers(n, none);
  std::vector<uint64_t> reached((n + 63) / 64, 0);  // the documents whose tier the term raised
  std::vector<uint32_t> candidates;
  std::vector<size_t> offsets;
  for (const std::string& term : terms) {
    // A term of one byte has no pair to look for.
    const DocSet::Signature sig = signatureOf(term);
    const std::vector<uint64_t>& has = term.size() < 2 ? set.word_bytes : set.word_pairs;
    const uint64_t need = term.size() < 2 ? sig.bytes : sig.pairs;
    // Without a branch per word, so that the filter runs at the speed of the memory.
    candidates.resize(has.size());
    size_t found = 0;
    for (size_t w = 0; w < has.size(); ++w) {
      candidates[found] = static_cast<uint32_t>(w);
      found += (has[w] & need) == need;
    }
    for (size_t c = 0; c < found; ++c) {
      const uint32_t w = candidates[c];
      const std::string_view word(set.words.data() + set.word_starts[w],
                                  set.word_starts[w + 1] - 1 - set.word_starts[w]);
      offsets.clear();
      for (size_t o = word.find(term); o != std::string_view::npos; o = word.find(term, o + 1))
        offsets.push_back(o);
      if (offsets.empty()) continue;
      for (uint32_t u = set.use_starts[w]; u < set.use_starts[w + 1]; ++u) {
        Tier best = none;
        for (size_t o : offsets) best = std::max(best, tierAt(set.uses[u], word, o, term.size()));
        if (best == none) continue;
        for (uint32_t i = set.doc_starts[u]; i < set.doc_starts[u + 1]; ++i) {
          const uint32_t d = set.doc_ids[i];
          tiers[d] = std::max<uint8_t>(tiers[d], best);
          reached[d / 64] |= uint64_t{1} << (d % 64);
        }
      }
    }
    // The documents the term missed would add 0, which leaves a sum as it is; the others, in
    // document order, take their tier, so every document adds its tiers in term order.
    for (size_t block = 0; block < reached.size(); ++block) {
      for (uint64_t bits = std::exchange(reached[block], 0); bits != 0; bits &= bits - 1) {
        const size_t d = 64 * block + static_cast<size_t>(std::countr_zero(bits));
        sums[d] += kTierScore[tiers[d]];
        tiers[d] = none;
      }
    }
  }
  for (double& s : sums) s /= static_cast<double>(terms.size());
  return sums;
}

}  // namespace tessarune::kb
