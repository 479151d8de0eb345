// How retrieval scores a document against a query: terms, the lexical score over the catalog
// outline, the cosine of two vectors, and the headings a hit shows.
//
// Nothing is lower-cased: every match is case-sensitive, byte for byte.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kb/catalog.h"

namespace tessarune::kb {

// The most headings a hit shows.
inline constexpr size_t kMaxHitSections = 12;

// The underscore, Unicode letters and Unicode decimal digits.
bool isIdentRune(char32_t r);
// A byte next to a word, read as the character of its value (so most UTF-8 lead bytes are letters).
bool isIdentByte(char c);
// A character of the Han script: a term of its own.
bool isHanRune(char32_t r);

// Words of identifier characters, and every Han character as a term of its own; duplicates dropped,
// first appearance kept.
std::vector<std::string> parseQuery(std::string_view query);

// True when word occurs in text with no identifier character on either side, each neighbour read as
// the one-byte character of its value.
bool hasIdentWord(std::string_view text, std::string_view word);

// From 0 to 1: per term 1.0 for a heading (title, section titles, links), 0.8 for a whole word of the
// embed text, 0.4 for the title or summary, averaged over the terms.
double lexScore(const std::vector<std::string>& terms, const Entry& e);

// The sum of a[i] * b[i] in double precision over the shorter length. The second form takes b
// widened to doubles once, for a query scored against many vectors, and gives the same sum.
double dot(std::span<const float> a, std::span<const float> b);
double dot(std::span<const float> a, std::span<const double> b);

// 0 when a is empty, the lengths differ, or either vector is zero.
double cosine(std::span<const float> a, std::span<const float> b);

// The length of a vector: the square root of its squared norm, dot(v, v).
double lengthOf(std::span<const float> v);

// dot / (length_a * length_b); 0 when either length is 0.
double cosineOf(double dot, double length_a, double length_b);

// The lexical score alone when the vectors cannot be compared; else the average of cosine and
// lexical score, or the bare cosine when no term matched.
double fuse(double lexical, bool comparable, double cosine);
double scoreDoc(const std::vector<std::string>& terms, std::span<const float> doc,
                std::span<const float> query, const Entry& e);

// At most limit headings, those that most terms occur in, in document order.
std::vector<Section> pickSections(const std::vector<std::string>& terms, size_t limit, const Entry& e);

}  // namespace tessarune::kb
