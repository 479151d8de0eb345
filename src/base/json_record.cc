/*
 * Maps enumeration values to words and back, and reads the members of a JSON object into fields
 * one at a time. The get() overloads here fetch their value through member(), which asks find();
 * both give nullptr once err_ is set, so the first failure turns later reads into no-ops until
 * done() reports it. A field is assigned after its kind has been checked, so a failed read leaves
 * it as it was.
 */
#include "base/json_record.h"

#include <algorithm>

#include "base/text.h"

namespace tessarune::json {

Result<std::string> word_of(size_t n, std::span<const std::string_view> words, std::string_view what) {
  if (n >= words.size()) return failf("cannot write unknown {} {}", what, n);
  return std::string(words[n]);
}

Result<size_t> read_word(const Ordered& v, std::span<const std::string_view> words, std::string_view what) {
  if (!v.is_null() && !v.is_string()) return failf("json: cannot read a {} from a {}", what, v.type_name());
  const std::string word = v.is_null() ? "" : v.get<std::string>();
  // The first match wins, so a word listed twice reads as its lower position. With words {"off",
  // "on"}, "on" gives 1.
  const auto it = std::find(words.begin(), words.end(), word);
  if (it == words.end()) return failf("unknown {} {}", what, text::quote(word));
  return static_cast<size_t>(it - words.begin());
}

// Keeps a pointer to value, which must therefore outlive the reader; record is copied. A value of
// the wrong kind sets err_ at once, before any member is looked up.
template <class J>
BasicFieldReader<J>::BasicFieldReader(const J& value, std::string_view record)
    : value_(&value), record_(record) {
  if (!value.is_null() && !value.is_object()) {
    err_ =
        errorf("json: cannot read {} from {} {}", record_, value.is_array() ? "an" : "a", value.type_name());
  }
}

template <class J>
const J* BasicFieldReader<J>::find(std::string_view key) const {
  if (err_ || value_->is_null()) return nullptr;
  return find_key(*value_, key);
}

// Folds null into absent for the typed reads. with() calls find() instead, because its callback
// must see a null.
template <class J>
const J* BasicFieldReader<J>::member(std::string_view key) const {
  const J* v = find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Overwrites err_ without a test: the get() overloads come here only after member() found a value,
// which requires err_ to be empty.
template <class J>
void BasicFieldReader<J>::mismatch(std::string_view key, const J& v, std::string_view want) {
  err_ = errorf("json: cannot read {}.{}: want {}, got {}", record_, key, want, v.type_name());
}

template <class J>
void BasicFieldReader<J>::fail_at(std::string_view key, const Error& cause) {
  err_ = wrapf(cause, "json: cannot read {}.{}", record_, key);
}

template <class J>
void BasicFieldReader<J>::get(std::string_view key, std::string& out) {
  const J* v = member(key);
  if (v == nullptr) return;
  if (!v->is_string()) return mismatch(key, *v, "a string");
  out = v->template get<std::string>();
}

template <class J>
void BasicFieldReader<J>::get(std::string_view key, bool& out) {
  const J* v = member(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return mismatch(key, *v, "a boolean");
  out = v->template get<bool>();
}

// An optional that starts out empty stays empty for a missing or null member, so the caller can
// tell that from an explicit false.
template <class J>
void BasicFieldReader<J>::get(std::string_view key, std::optional<bool>& out) {
  const J* v = member(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return mismatch(key, *v, "a boolean");
  out = v->template get<bool>();
}

template <class J>
void BasicFieldReader<J>::get(std::string_view key, double& out) {
  const J* v = member(key);
  if (v == nullptr) return;
  // Integers count as numbers too: 3 reads as 3.0, and magnitudes above 2^53 may be rounded.
  if (!v->is_number()) return mismatch(key, *v, "a number");
  out = v->template get<double>();
}

template <class J>
void BasicFieldReader<J>::get(std::string_view key, Time& out) {
  const J* v = member(key);
  if (v == nullptr) return;
  if (!v->is_string()) return mismatch(key, *v, "a time text");
  auto t = Time::parse_rfc3339(v->template get_ref<const std::string&>());
  if (!t) return fail_at(key, t.error());
  out = *t;
}

template <class J>
void BasicFieldReader<J>::get(std::string_view key, std::vector<std::string>& out) {
  const J* v = member(key);
  if (v == nullptr) return;
  if (!v->is_array()) return mismatch(key, *v, "a list of strings");
  // Collected apart from out, so that ["a", 1] fails at its second element without leaving a
  // half-filled list behind.
  std::vector<std::string> items;
  for (const J& item : *v) {
    // A null element keeps its place as an empty string: ["a", null] gives two items.
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.template get<std::string>());
    } else {
      return mismatch(key, item, "a list of strings");
    }
  }
  out = std::move(items);
}

template <class J>
void BasicFieldReader<J>::get(std::string_view key, J& out) {
  const J* v = member(key);
  if (v != nullptr) out = *v;
}

template <class J>
Result<void> BasicFieldReader<J>::done() const {
  if (err_) return fail(*err_);
  return {};
}

// The header declares these instantiations extern. Another J would need its own line here, or the
// members defined in this file would not link.
template class BasicFieldReader<Json>;
template class BasicFieldReader<Ordered>;

}  // namespace tessarune::json
