// Records with declared JSON keys: writing members that are omitted when empty, and reading members
// strictly by kind, as stored rows and files are read.
#pragma once

#include <concepts>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace tessarune::json {

// Sets o[key] unless value is empty: "", 0, false, an empty list or object, null.
template <class T>
void put_nonempty(Ordered& o, std::string_view key, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!value) return;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (value == 0) return;
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, Ordered>) {
    if (value.is_null() || ((value.is_object() || value.is_array()) && value.empty())) return;
    if (value.is_string() && value.template get_ref<const std::string&>().empty()) return;
  } else {
    if (value.empty()) return;
  }
  o[std::string(key)] = value;
}

// Times are always written, the zero time included.
inline void put_time(Ordered& o, std::string_view key, const Time& t) {
  o[std::string(key)] = t.rfc3339();
}

// Enumerations written as words: the word at position n, failing with "cannot write unknown <what>
// <n>" past the end, since such a value could never be read back.
Result<std::string> word_of(size_t n, std::span<const std::string_view> words, std::string_view what);
// The position of a JSON string among words (exact match); a null reads as the empty word. Fails
// with "unknown <what> %q", or "json: cannot read a <what> from a <kind>" for a value of another kind.
Result<size_t> read_word(const Ordered& v, std::span<const std::string_view> words, std::string_view what);

// Reads the members of one JSON object into a record. A key matches exactly, else ASCII
// case-insensitively; a missing key or a null leaves the field as it is; unknown keys are ignored;
// a member of another kind is an error naming the record and the key. The first error sticks and
// later reads do nothing, so a record reads as a list of get() calls and one done().
// Over Ordered, raw members keep the key order they were written with.
template <class J>
class BasicFieldReader {
 public:
  // record names the record in error texts. A null value reads as an empty object.
  BasicFieldReader(const J& value, std::string_view record);

  void get(std::string_view key, std::string& out);
  void get(std::string_view key, bool& out);
  void get(std::string_view key, std::optional<bool>& out);
  void get(std::string_view key, double& out);
  void get(std::string_view key, Time& out);  // RFC 3339 text
  void get(std::string_view key, std::vector<std::string>& out);
  void get(std::string_view key, J& out);  // any value
  template <std::integral I>
  void get(std::string_view key, I& out) {
    const J* v = member(key);
    if (v == nullptr) return;
    if (v->is_number_unsigned()) {
      const uint64_t n = v->template get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(n);
        return;
      }
    } else if (v->is_number_integer()) {
      const int64_t n = v->template get<int64_t>();
      if (n >= static_cast<int64_t>(std::numeric_limits<I>::min()) &&
          (n < 0 || static_cast<uint64_t>(n) <= static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
        out = static_cast<I>(n);
        return;
      }
    }
    mismatch(key, *v, std::is_signed_v<I> ? "an integer" : "an unsigned integer");
  }

  // A member of the record's own kind: fn(const J&) -> Result<void>, called also for null.
  template <class F>
  void with(std::string_view key, F&& fn) {
    const J* v = find(key);
    if (v == nullptr) return;
    if (auto r = fn(*v); !r) fail_at(key, r.error());
  }
  // An object member, read by fn(BasicFieldReader&).
  template <class F>
  void object(std::string_view key, F&& fn) {
    const J* v = member(key);
    if (v == nullptr) return;
    BasicFieldReader sub(*v, record_ + "." + std::string(key));
    if (sub.ok()) fn(sub);
    if (sub.err_) err_ = sub.err_;
  }
  // Each element of an array member, in order: fn(const J& item, std::string_view where)
  // -> Result<void>; where names the element in error texts.
  template <class F>
  void array(std::string_view key, F&& fn) {
    const J* v = member(key);
    if (v == nullptr) return;
    if (!v->is_array()) return mismatch(key, *v, "an array");
    for (size_t i = 0; i < v->size(); ++i) {
      const std::string where = record_ + "." + std::string(key) + "[" + std::to_string(i) + "]";
      if (auto r = fn((*v)[i], where); !r) {
        err_ = r.error();
        return;
      }
    }
  }

  bool ok() const { return !err_; }
  Result<void> done() const;

 private:
  const J* find(std::string_view key) const;    // nullptr when absent or after an error
  const J* member(std::string_view key) const;  // also nullptr for null
  void mismatch(std::string_view key, const J& v, std::string_view want);
  void fail_at(std::string_view key, const Error& cause);

  const J* value_;
  std::string record_;
  std::optional<Error> err_;
};

using FieldReader = BasicFieldReader<Json>;
using OrderedFieldReader = BasicFieldReader<Ordered>;
extern template class BasicFieldReader<Json>;
extern template class BasicFieldReader<Ordered>;

// Reads a record: a field reader over value, passed to fn, then its done().
template <class J, class F>
Result<void> read_fields(const J& value, std::string_view record, F&& fn) {
  BasicFieldReader<J> r(value, record);
  if (r.ok()) fn(r);
  return r.done();
}

}  // namespace tessarune::json
