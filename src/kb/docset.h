// The documents of one state of a store, laid out so that a query scores all of them in a few
// passes: every embed text in one buffer with the pieces it consists of, and each vector's squared
// norm. Made once per state of the store and shared, unchanged, by every query until the next one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kb/store.h"

namespace tessarune::kb {

struct DocSet {
  std::vector<docState> docs;  // by path
  std::vector<double> norms;   // squared norm of each document's vector
  bool has_vectors = false;    // some document has a non-empty vector

  struct Piece {
    uint32_t begin = 0, end = 0;  // within the document's embed text
    uint8_t kind = 0;             // a TextPart
  };
  std::string text;                  // each embed text followed by a line feed
  std::vector<size_t> starts;        // where each embed text begins, and the end of the buffer
  std::vector<Piece> pieces;         // the pieces of every document, in text order
  std::vector<size_t> piece_starts;  // where each document's pieces begin, and their end
};

std::shared_ptr<const DocSet> makeDocSet(std::vector<docState> docs);

// lexScore of every document of set, in order, with one scan of the buffer per term.
std::vector<double> lexScores(const DocSet& set, const std::vector<std::string>& terms);

}  // namespace tessarune::kb
