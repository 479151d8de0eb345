/*
 * Splits a query into terms and rates documents against them by text and by vector. The terms from
 * parseQuery go to lexScore, which gives the lexical half of a score, and to pickSections, which
 * uses the same rating to choose headings. The vector half is built from dot, lengthOf and
 * cosineOf, kept apart so that a caller with many documents can compute the query's length once;
 * cosine does all three in one go. fuse joins the halves, and scoreDoc runs the whole path for a
 * single document. The functions keep no state between calls except the cached answer about the
 * processor's vector instructions.
 */
#include "kb/score.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <numeric>
#include <type_traits>

#include "base/text.h"

namespace tessarune::kb {
namespace {

// Each title ends in a newline and links are separated by a space. Terms from parseQuery contain
// neither, so no term can match across two titles or two links.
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

// The range from word to pos is the word collected so far, and each separator or Han character
// closes it. The query "get_id, id get_id" gives get_id and id: the comma and the space each close
// a range, the empty ones are dropped by add, and the repeat is skipped.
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
    // The pending word is added before the Han character, which keeps the terms in query order.
    // Collection then restarts behind the character.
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
  // The last word has no separator behind it. When the query ends in one, word equals the size and
  // substr gives an empty view, which add ignores.
  add(query.substr(word));
  return terms;
}

bool hasIdentWord(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  // The search resumes one byte further, not behind the match, so overlapping occurrences are
  // tried too. For "id" in "grid id", the match at 2 is refused because of the r before it, and
  // the one at 5 succeeds.
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    const bool before = at > 0 && isIdentByte(text[at - 1]);
    const bool after = end < text.size() && isIdentByte(text[end]);
    if (!before && !after) return true;
  }
  return false;
}

// Each term earns its highest matching tier once, however often it occurs. With three terms, one
// in a heading, one a whole word of the embed text and one absent, the result is (1.0 + 0.8 + 0) /
// 3 = 0.6. The heading and summary tests match parts of words as well, so "port" is found in
// "Reporting".
double lexScore(const std::vector<std::string>& terms, const Entry& e) {
  if (terms.empty()) return 0;
  const std::string headings = headingText(e);
  const std::string embed = e.EmbedText();
  const std::string title_summary = e.Title + "\n" + e.Summary;
  double sum = 0;
  for (const std::string& term : terms) {
    if (text::contains(headings, term)) {
      sum += 1.0;
    } else if (hasIdentWord(embed, term)) {
      sum += 0.8;
    } else if (text::contains(title_summary, term)) {
      sum += 0.4;
    }
  }
  return sum / static_cast<double>(terms.size());
}

namespace {

// Sixteen running sums in four groups of four lanes, so that no addition waits on the one before,
// added up in one fixed order: every form below gives the same sum, bit for bit, and a b given as
// doubles gives the very same sum as the floats it was widened from.
template <class T>
double sumOfProducts(const float* x, const T* y, size_t n) {
  double s[4][4] = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (size_t k = 0; k < 4; ++k) {
      for (size_t l = 0; l < 4; ++l) {
        s[k][l] += static_cast<double>(x[i + 4 * k + l]) * static_cast<double>(y[i + 4 * k + l]);
      }
    }
  }
  // The products left over after the last full block of sixteen. With n of 20, the lanes take the
  // first 16 and this sum the last 4.
  double tail = 0;
  for (; i < n; ++i) tail += static_cast<double>(x[i]) * static_cast<double>(y[i]);
  double lane[4];
  // The groups are paired exactly as the register additions in the AVX2 form pair them. Rounding
  // depends on the order, so changing one side alone would break the equality of the two results.
  for (size_t l = 0; l < 4; ++l) lane[l] = (s[0][l] + s[1][l]) + (s[2][l] + s[3][l]);
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + tail;
}

#if defined(__x86_64__)
// The same sums in 256-bit registers. A product of two floats is exact in double precision, so a
// fused multiply-add rounds just as the multiplication and addition do one after the other.
template <class T>
[[gnu::target("avx2,fma")]] __m256d load4(const T* p) {
  if constexpr (std::is_same_v<T, float>) {
    return _mm256_cvtps_pd(_mm_loadu_ps(p));
  } else {
    return _mm256_loadu_pd(p);
  }
}

template <class T>
[[gnu::target("avx2,fma")]] double sumOfProductsAvx2(const float* x, const T* y, size_t n) {
  __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_pd(load4(x + i), load4(y + i), s0);
    s1 = _mm256_fmadd_pd(load4(x + i + 4), load4(y + i + 4), s1);
    s2 = _mm256_fmadd_pd(load4(x + i + 8), load4(y + i + 8), s2);
    s3 = _mm256_fmadd_pd(load4(x + i + 12), load4(y + i + 12), s3);
  }
  double tail = 0;
  for (; i < n; ++i) tail += static_cast<double>(x[i]) * static_cast<double>(y[i]);
  double lane[4];
  _mm256_storeu_pd(lane, _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + tail;
}

// Both features are required, since the functions above are compiled for the two together and
// would hit illegal instructions on a processor lacking either. The answer is computed on the
// first call and reused.
bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}
#endif

template <class T>
double dotOf(std::span<const float> a, std::span<const T> b) {
  const size_t n = std::min(a.size(), b.size());
#if defined(__x86_64__)
  if (hasAvx2()) return sumOfProductsAvx2(a.data(), b.data(), n);
#endif
  return sumOfProducts(a.data(), b.data(), n);
}

}  // namespace

double dot(std::span<const float> a, std::span<const float> b) {
  return dotOf(a, b);
}

double dot(std::span<const float> a, std::span<const double> b) {
  return dotOf(a, b);
}

double lengthOf(std::span<const float> v) {
  return std::sqrt(dot(v, v));
}

double cosineOf(double dot_ab, double length_a, double length_b) {
  if (length_a == 0 || length_b == 0) return 0;
  return dot_ab / (length_a * length_b);
}

double cosine(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0;
  return cosineOf(dot(a, b), lengthOf(a), lengthOf(b));
}

// With a lexical score of 0.6 and a cosine of 0.8 the result is 0.7. With no term matched it is
// the full 0.8, not half of it, so a purely semantic match is not marked down for its wording.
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
  // Each section is rated as an entry of its own holding nothing else, so the document's title,
  // summary and links have no influence on the choice.
  for (const Section& s : e.Sections) scores.push_back(lexScore(terms, Entry{.Sections = {s}}));
  std::vector<size_t> order(e.Sections.size());
  std::iota(order.begin(), order.end(), 0);
  // Stability lets the earlier heading win a tie. With scores 0, 1, 0.5, 1 and a limit of 2, the
  // order becomes 1, 3, 2, 0 and is cut to 1, 3. Without terms all scores are 0 and the first
  // limit headings are taken.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  order.resize(limit);
  // Sorting the surviving indexes brings the headings back from score order into document order.
  std::sort(order.begin(), order.end());
  std::vector<Section> picked;
  picked.reserve(limit);
  for (size_t i : order) picked.push_back(e.Sections[i]);
  return picked;
}

}  // namespace tessarune::kb
