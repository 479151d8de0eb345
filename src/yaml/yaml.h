// A strict reader of YAML configuration files, over yaml-cpp.
//
// Only the first document of a file is read. Plain scalars resolve as YAML 1.2's core schema says
// (null, bool, integer, float, otherwise text); a quoted or block scalar, or one tagged !!str, is
// always text. Records declare their keys (`Fields`); decoding refuses unknown keys, repeated keys and
// values of the wrong kind, and reports every problem of the file at once, each as "line N: ..." with
// the 1-based line. A key whose value is null ("key:" or "key: ~") leaves its field as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tessarune::yaml {

// Content with no document: empty, or only blanks and comments.
extern const Error ErrEmpty;  // "the file is empty (or contains only comments)"

enum class Kind { null, boolean, integer, floating, text, list, map };

// One value of a document. Aliases are expanded, so the tree holds copies.
struct Node {
  Kind kind = Kind::null;
  int line = 0;                                // 1-based
  std::string text;                            // a scalar as written
  std::vector<Node> items;                     // list
  std::vector<std::pair<Node, Node>> members;  // map: key and value in file order, repeats kept
};

// The first document of content. Fails with ErrEmpty when there is none, and with
// "yaml: line N: ..." when the text is not YAML.
Result<Node> parse(std::string_view content);

// The payload of a failed strict decode: every problem, in file order, each "line N: text".
struct TypeError {
  std::vector<std::string> problems;
};

// A value the decoder tolerated and the caller should report (a lenient value that fell back).
struct Note {
  std::string key;  // dotted, as "watch.debounce" or "models[1].timeout"
  int line = 0;
  std::string text;
};

// "a text", "an integer", "a list", ... for messages.
std::string_view kind_name(Kind kind);
// An integer scalar (decimal, 0x hexadecimal or 0o octal, with a sign) as a 64-bit integer.
Result<int64_t> as_int(const Node& n);

template <class T>
class Fields;

// Walks a document into typed values, collecting problems instead of stopping at the first.
class Decoder {
 public:
  // Decodes n into out by out's type. A null leaves out as it was. Types that decode themselves
  // have a member `void decode_yaml(const yaml::Node&, yaml::Decoder&)`; records are found through
  // an ADL function `void yaml_keys(yaml::Fields<T>&)` that declares their keys.
  template <class T>
  void value(const Node& n, T& out);

  // A problem at n: "line N: text". Ends the decode with a TypeError once the walk is over.
  void problem(const Node& at, std::string_view text);
  // A tolerated value at n, noted under the dotted key being decoded.
  void note(const Node& at, std::string text);

  // The notes, or a TypeError naming every problem.
  Result<std::vector<Note>> finish() &&;

 private:
  template <class T>
  friend class Fields;

  class KeyScope {
   public:
    KeyScope(Decoder& d, std::string_view part, bool index);
    ~KeyScope();
    KeyScope(const KeyScope&) = delete;
    KeyScope& operator=(const KeyScope&) = delete;

   private:
    Decoder& d_;
    size_t size_;
  };

  void wrong_kind(const Node& n, std::string_view expected);
  // Walks the members of a map, refusing non-text and repeated keys; known (when given) lists the
  // accepted keys, and each accepted member goes to take with its key's position in known.
  void members(const Node& n, const std::vector<std::string_view>* known,
               const std::function<void(size_t, const std::string&, const Node&)>& take,
               bool skip_unknown = false);

  void read(const Node& n, std::string& out);
  void read(const Node& n, bool& out);
  void read(const Node& n, int64_t& out);
  void read(const Node& n, float& out);
  void read(const Node& n, nlohmann::json& out);
  template <class T>
  void read(const Node& n, std::optional<T>& out) {
    if (!out) out.emplace();
    value(n, *out);
  }
  template <class T>
  void read(const Node& n, std::vector<T>& out);
  template <class T>
  void read(const Node& n, std::map<std::string, T>& out);

  std::string key_;
  std::vector<std::string> problems_;
  std::vector<Note> notes_;
};

// The keys of a record, in declaration order, each bound to a member.
template <class T>
class Fields {
 public:
  template <class M>
  Fields& operator()(std::string_view key, M T::*member) {
    keys_.push_back(key);
    decoders_.push_back([member](Decoder& d, const Node& n, T& obj) { d.value(n, obj.*member); });
    return *this;
  }
  // For files that other versions of a program share: keys the record does not declare are passed
  // over instead of refused.
  Fields& skip_unknown() {
    skip_unknown_ = true;
    return *this;
  }

  // The table of T, built once.
  static const Fields& of() {
    static const Fields table = [] {
      Fields f;
      yaml_keys(f);
      return f;
    }();
    return table;
  }

  void decode(Decoder& d, const Node& n, T& obj) const {
    d.members(
        n, &keys_,
        [&](size_t i, const std::string& key, const Node& v) {
          Decoder::KeyScope scope(d, key, false);
          decoders_[i](d, v, obj);
        },
        skip_unknown_);
  }

 private:
  bool skip_unknown_ = false;
  std::vector<std::string_view> keys_;
  std::vector<std::function<void(Decoder&, const Node&, T&)>> decoders_;
};

template <class T>
concept SelfDecoding = requires(T& t, const Node& n, Decoder& d) {
  t.decode_yaml(n, d);
};
template <class T>
concept Record = std::is_class_v<T> && requires(Fields<T>& f) {
  yaml_keys(f);
};

template <class T>
void Decoder::value(const Node& n, T& out) {
  if (n.kind == Kind::null) return;
  if constexpr (SelfDecoding<T>) {
    out.decode_yaml(n, *this);
  } else if constexpr (Record<T>) {
    Fields<T>::of().decode(*this, n, out);
  } else {
    read(n, out);
  }
}

template <class T>
void Decoder::read(const Node& n, std::vector<T>& out) {
  if (n.kind != Kind::list) return wrong_kind(n, "a list");
  out.clear();
  out.resize(n.items.size());
  for (size_t i = 0; i < n.items.size(); ++i) {
    KeyScope scope(*this, std::to_string(i), true);
    value(n.items[i], out[i]);
  }
}

// Maps merge into what the target already holds.
template <class T>
void Decoder::read(const Node& n, std::map<std::string, T>& out) {
  members(n, nullptr, [&](size_t, const std::string& key, const Node& v) {
    KeyScope scope(*this, key, false);
    value(v, out[key]);
  });
}

// The first document of content decoded into target over its present values: absent keys keep
// them. Returns the decoder's notes; fails with ErrEmpty, a syntax error, or a TypeError.
template <class T>
Result<std::vector<Note>> decode_strict(std::string_view content, T& target) {
  Node root = TRY(parse(content));
  Decoder d;
  d.value(root, target);
  return std::move(d).finish();
}

}  // namespace tessarune::yaml
