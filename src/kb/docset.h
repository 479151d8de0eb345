// The documents of one state of a store, laid out so that a query scores all of them with little
// work: a table of the vectors with their lengths, and the words of every embed text, each
// distinct word once with the documents it occurs in. Made once per state of the store and shared,
// unchanged, by every query until the next one. Scores are exactly those of score.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kb/store.h"

namespace tessarune::kb {

struct DocSet {
  std::vector<docState> docs;  // by path

  struct Row {
    const float* data = nullptr;  // the document's vector, kept alive by docs
    size_t size = 0;
    double length = 0;  // lengthOf the vector
  };
  std::vector<Row> rows;     // one per document
  bool has_vectors = false;  // some document has a non-empty vector

  // A word is a longest run of identifier and Han characters of an embed text: every occurrence of
  // a query term lies inside one. Each distinct word is stored once, followed by a line feed.
  std::string words;
  std::vector<uint32_t> word_starts;  // where each word begins, and the end of words
  // Which bytes and which pairs of adjacent bytes a word holds, hashed into 64 bits each, per word:
  // a word that lacks one of a term's cannot contain the term.
  struct Signature {
    uint64_t bytes = 0, pairs = 0;
  };
  std::vector<uint64_t> word_bytes, word_pairs;
  // A word as it occurs: in which piece, and whether the bytes around it read as identifier
  // characters; with the documents (ascending) where it occurs so.
  struct Use {
    uint8_t kind = 0;  // a TextPart, or kNoPiece
    bool ident_before = false, ident_after = false;
  };
  std::vector<Use> uses;
  std::vector<uint32_t> use_starts;  // per word: its uses, and the end
  std::vector<uint32_t> doc_ids;     // the documents of every use
  std::vector<uint32_t> doc_starts;  // per use: its documents, and the end
};

// The kind of a word outside every piece (the label of the links line).
inline constexpr uint8_t kNoPiece = 0xff;

std::shared_ptr<const DocSet> makeDocSet(std::vector<docState> docs);

DocSet::Signature signatureOf(std::string_view word);

// lexScore of every document of set, in order.
std::vector<double> lexScores(const DocSet& set, const std::vector<std::string>& terms);

}  // namespace tessarune::kb
