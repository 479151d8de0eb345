#include "kb/score.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <type_traits>

#include "base/text.h"

namespace tessarune::kb {
namespace {

bool contains(std::string_view text, std::string_view term) {
  return text.find(term) != std::string_view::npos;
}

std::string headingText(const Entry& e) {
  std::string out = e.Title + "\n";
  for (const Section& s : e.Sections) out += s.Title + "\n";
  if (!e.Links.empty()) out += text::join(e.Links, " ") + "\n";
  return out;
}

}  // namespace

bool isIdentByte(char c) {
  return isIdentRune(static_cast<unsigned char>(c));
}

bool isHanRune(char32_t r) {
  UErrorCode err = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(r), &err) == USCRIPT_HAN && U_SUCCESS(err);
}

bool isIdentRune(char32_t r) {
  return r == U'_' || u_isalpha(static_cast<UChar32>(r)) || u_isdigit(static_cast<UChar32>(r));
}

std::vector<std::string> parseQuery(std::string_view query) {
  std::vector<std::string> terms;
  auto add = [&](std::string_view term) {
    if (term.empty() || std::find(terms.begin(), terms.end(), term) != terms.end()) return;
    terms.emplace_back(term);
  };
  size_t word = 0;  // start of the word being collected
  size_t pos = 0;
  while (pos < query.size()) {
    const text::Decoded d = text::decode_rune(query, pos);
    const size_t next = pos + static_cast<size_t>(d.size);
    if (d.valid && isHanRune(d.rune)) {
      add(query.substr(word, pos - word));
      add(query.substr(pos, next - pos));
      word = next;
    } else if (!d.valid || !isIdentRune(d.rune)) {
      add(query.substr(word, pos - word));
      word = next;
    }
    pos = next;
  }
  add(query.substr(word));
  return terms;
}

bool hasIdentWord(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    const bool before = at > 0 && isIdentByte(text[at - 1]);
    const bool after = end < text.size() && isIdentByte(text[end]);
    if (!before && !after) return true;
  }
  return false;
}

double lexScore(const std::vector<std::string>& terms, const Entry& e) {
  if (terms.empty()) return 0;
  const std::string headings = headingText(e);
  const std::string embed = e.EmbedText();
  const std::string title_summary = e.Title + "\n" + e.Summary;
  double sum = 0;
  for (const std::string& term : terms) {
    if (contains(headings, term)) {
      sum += 1.0;
    } else if (hasIdentWord(embed, term)) {
      sum += 0.8;
    } else if (contains(title_summary, term)) {
      sum += 0.4;
    }
  }
  return sum / static_cast<double>(terms.size());
}

namespace {

using Doubles4 = double __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));

// Four values at p, widened to doubles (exactly: a float widens without rounding).
template <class T>
[[gnu::always_inline]] inline void load4(const T* p, Doubles4& out) {
  if constexpr (std::is_same_v<T, float>) {
    Floats4 f;
    std::memcpy(&f, p, sizeof f);
    out = __builtin_convertvector(f, Doubles4);
  } else {
    std::memcpy(&out, p, sizeof out);
  }
}

// Sixteen running sums, so that no addition waits on the one before; a b given as doubles gives
// the very same sum as the floats it was widened from.
template <class T>
[[gnu::always_inline]] inline double sumOfProducts(std::span<const float> a, std::span<const T> b) {
  const size_t n = std::min(a.size(), b.size());
  Doubles4 sums[4] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (size_t k = 0; k < 4; ++k) {
      Doubles4 x, y;
      load4(a.data() + i + 4 * k, x);
      load4(b.data() + i + 4 * k, y);
      sums[k] += x * y;
    }
  }
  double tail = 0;
  for (; i < n; ++i) tail += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  const Doubles4 s = (sums[0] + sums[1]) + (sums[2] + sums[3]);
  return ((s[0] + s[1]) + (s[2] + s[3])) + tail;
}

}  // namespace

// On processors that have them, in 256-bit registers; the sums are the same either way.
#if defined(__x86_64__)
#define KB_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KB_VECTOR_CLONES
#endif

KB_VECTOR_CLONES double dot(std::span<const float> a, std::span<const float> b) {
  return sumOfProducts(a, b);
}

KB_VECTOR_CLONES double dot(std::span<const float> a, std::span<const double> b) {
  return sumOfProducts(a, b);
}

double cosineOf(double dot_ab, double norm_a, double norm_b) {
  if (norm_a == 0 || norm_b == 0) return 0;
  return dot_ab / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

double cosine(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0;
  return cosineOf(dot(a, b), dot(a, a), dot(b, b));
}

double fuse(double lexical, bool comparable, double cos) {
  if (!comparable) return lexical;
  return lexical != 0 ? 0.5 * cos + 0.5 * lexical : cos;
}

double scoreDoc(const std::vector<std::string>& terms, std::span<const float> doc,
                std::span<const float> query, const Entry& e) {
  const double lexical = lexScore(terms, e);
  const bool comparable = !doc.empty() && !query.empty() && doc.size() == query.size();
  return fuse(lexical, comparable, comparable ? cosine(doc, query) : 0);
}

std::vector<Section> pickSections(const std::vector<std::string>& terms, size_t limit, const Entry& e) {
  if (e.Sections.size() <= limit) return e.Sections;
  std::vector<double> scores;
  scores.reserve(e.Sections.size());
  for (const Section& s : e.Sections) scores.push_back(lexScore(terms, Entry{.Sections = {s}}));
  std::vector<size_t> order(e.Sections.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  order.resize(limit);
  std::sort(order.begin(), order.end());
  std::vector<Section> picked;
  picked.reserve(limit);
  for (size_t i : order) picked.push_back(e.Sections[i]);
  return picked;
}

}  // namespace tessarune::kb
