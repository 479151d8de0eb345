// Typed values: what an interrupt carries (its info and its state) and what a resume hands a call,
// kept as C++ values in memory and written into checkpoints as {"type": name, "value": json}.
//
// A type reaches a checkpoint only under the name it was registered with; start-up registers every
// type once, before any run, and the registry is read-only afterwards. Stored checkpoints name the
// types, so a name never changes. "string" (std::string) is built in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace tessarune::framework {

class TypedValue {
 public:
  TypedValue() = default;  // none

  template <class T>
  static TypedValue of(T value) {
    return TypedValue(typeid(T), std::make_shared<const T>(std::move(value)));
  }
  static TypedValue of(const char* text) { return of(std::string(text)); }

  bool has_value() const { return value_ != nullptr; }
  // The value when it is a T, else nullptr.
  template <class T>
  const T* get() const {
    return value_ && type_ == typeid(T) ? static_cast<const T*>(value_.get()) : nullptr;
  }
  std::type_index type() const { return type_; }
  const void* raw() const { return value_.get(); }

 private:
  TypedValue(std::type_index type, std::shared_ptr<const void> value)
      : type_(type), value_(std::move(value)) {}
  friend Result<TypedValue> decode_typed_value(const json::Ordered& j);

  std::type_index type_ = typeid(void);
  std::shared_ptr<const void> value_;
};

namespace detail {
using RawEncode = std::function<Result<json::Ordered>(const void*)>;
using RawDecode = std::function<Result<std::shared_ptr<const void>>(const json::Ordered&)>;
Result<void> register_raw_type(std::string name, std::type_index type, RawEncode encode, RawDecode decode);
}  // namespace detail

// Makes T known under name. Registering the same pair again is harmless; a name or a type that is
// already taken by another is refused.
template <class T>
Result<void> register_type(std::string name, std::function<json::Ordered(const T&)> to_json,
                           std::function<Result<T>(const json::Ordered&)> from_json) {
  return detail::register_raw_type(
      std::move(name), typeid(T),
      [to_json](const void* v) -> Result<json::Ordered> { return to_json(*static_cast<const T*>(v)); },
      [from_json](const json::Ordered& j) -> Result<std::shared_ptr<const void>> {
        T value = TRY(from_json(j));
        return std::shared_ptr<const void>(std::make_shared<const T>(std::move(value)));
      });
}

// {"type": name, "value": ...}; null for no value. A value of an unregistered type fails.
Result<json::Ordered> encode_typed_value(const TypedValue& v);
// The inverse; null gives no value. An unknown type name or a value its type refuses fails.
Result<TypedValue> decode_typed_value(const json::Ordered& j);

}  // namespace tessarune::framework
