/*
 * Converts typed values to and from JSON through one process-wide registry. Encoding looks an
 * entry up by C++ type and writes its name beside the value; decoding looks it up by that name and
 * rebuilds the value with the entry's type. Registration fills both lookups together, and a shared
 * mutex guards them. The converters run after the lock is released.
 */
#include "framework/typed_value.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/text.h"

namespace tessarune::framework {

namespace {

struct Entry {
  std::string name;
  std::type_index type;
  detail::RawEncode encode;
  detail::RawDecode decode;
};

class Registry {
 public:
  Registry() {
    add(Entry{"string", typeid(std::string),
              [](const void* v) -> Result<json::Ordered> { return *static_cast<const std::string*>(v); },
              [](const json::Ordered& j) -> Result<std::shared_ptr<const void>> {
                if (!j.is_string()) return failf("a string value must be a JSON string");
                return std::shared_ptr<const void>(std::make_shared<const std::string>(j.get<std::string>()));
              }});
  }

  Result<void> add(Entry e) {
    std::unique_lock lock(mu_);
    auto by_name = by_name_.find(e.name);
    auto by_type = name_of_.find(e.type);
    if (by_name != by_name_.end() || by_type != name_of_.end()) {
      // Repeating a known pair succeeds and keeps the first converters. If "a" is already bound to
      // int, then "a" with float, or "b" with int, is refused.
      if (by_name != by_name_.end() && by_type != name_of_.end() && by_type->second == e.name) return ok();
      return failf("typed value {} is registered twice", text::quote(e.name));
    }
    name_of_.emplace(e.type, e.name);
    // The key is a separate copy because e, its name included, is moved into the entry.
    std::string name = e.name;
    by_name_.emplace(std::move(name), std::move(e));
    return ok();
  }

  const Entry* by_type(std::type_index t) const {
    std::shared_lock lock(mu_);
    auto it = name_of_.find(t);
    // at() finds the name because add fills both maps under one exclusive lock.
    return it == name_of_.end() ? nullptr : &by_name_.at(it->second);
  }

  const Entry* by_name(const std::string& name) const {
    std::shared_lock lock(mu_);
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &it->second;
  }

 private:
  // Entries are never removed, so a pointer handed out stays valid.
  mutable std::shared_mutex mu_;
  // A std::map leaves its elements in place when others are inserted, which the pointers handed
  // out depend on.
  std::map<std::string, Entry> by_name_;
  std::map<std::type_index, std::string> name_of_;
};

Registry& registry() {
  // Built on first use, with the string type already in it.
  static Registry r;
  return r;
}

}  // namespace

namespace detail {

Result<void> register_raw_type(std::string name, std::type_index type, RawEncode encode, RawDecode decode) {
  if (name.empty()) return failf("a typed value needs a name");
  return registry().add(Entry{std::move(name), type, std::move(encode), std::move(decode)});
}

}  // namespace detail

Result<json::Ordered> encode_typed_value(const TypedValue& v) {
  if (!v.has_value()) return json::Ordered();
  const Entry* e = registry().by_type(v.type());
  if (e == nullptr) return failf("typed value of type {} is not registered", v.type().name());
  json::Ordered value = TRY(e->encode(v.raw()));
  return json::Ordered{{"type", e->name}, {"value", std::move(value)}};
}

Result<TypedValue> decode_typed_value(const json::Ordered& j) {
  if (j.is_null()) return TypedValue();
  // The order matters: j is const, and operator[] on a const object requires the key to exist.
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
    return failf("a typed value must be an object with a \"type\" name");
  }
  const std::string name = j["type"].get<std::string>();
  const Entry* e = registry().by_name(name);
  if (e == nullptr) return failf("unknown typed value {}", text::quote(name));
  // A missing "value" is decoded as null, so the type itself decides whether to accept it; the
  // built-in string refuses.
  static const json::Ordered kNull;
  auto value = e->decode(j.contains("value") ? j["value"] : kNull);
  if (!value) return fail(wrapf(value.error(), "typed value {}", text::quote(name)));
  return TypedValue(e->type, std::move(*value));
}

}  // namespace tessarune::framework
