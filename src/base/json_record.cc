#include "base/json_record.h"

namespace tessarune::json {

FieldReader::FieldReader(const Json& value, std::string_view record) : value_(&value), record_(record) {
  if (!value.is_null() && !value.is_object()) {
    err_ =
        errorf("json: cannot read {} from {} {}", record_, value.is_array() ? "an" : "a", value.type_name());
  }
}

const Json* FieldReader::find(std::string_view key) const {
  if (err_ || value_->is_null()) return nullptr;
  return find_key(*value_, key);
}

const Json* FieldReader::member(std::string_view key) const {
  const Json* v = find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

void FieldReader::mismatch(std::string_view key, const Json& v, std::string_view want) {
  err_ = errorf("json: cannot read {}.{}: want {}, got {}", record_, key, want, v.type_name());
}

void FieldReader::fail_at(std::string_view key, const Error& cause) {
  err_ = wrapf(cause, "json: cannot read {}.{}", record_, key);
}

void FieldReader::get(std::string_view key, std::string& out) {
  const Json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_string()) return mismatch(key, *v, "a string");
  out = v->get<std::string>();
}

void FieldReader::get(std::string_view key, bool& out) {
  const Json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return mismatch(key, *v, "a boolean");
  out = v->get<bool>();
}

void FieldReader::get(std::string_view key, std::optional<bool>& out) {
  const Json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return mismatch(key, *v, "a boolean");
  out = v->get<bool>();
}

void FieldReader::get(std::string_view key, double& out) {
  const Json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_number()) return mismatch(key, *v, "a number");
  out = v->get<double>();
}

void FieldReader::get(std::string_view key, Time& out) {
  const Json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_string()) return mismatch(key, *v, "a time text");
  auto t = Time::parse_rfc3339(v->get_ref<const std::string&>());
  if (!t) return fail_at(key, t.error());
  out = *t;
}

void FieldReader::get(std::string_view key, std::vector<std::string>& out) {
  const Json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_array()) return mismatch(key, *v, "a list of strings");
  std::vector<std::string> items;
  for (const Json& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return mismatch(key, item, "a list of strings");
    }
  }
  out = std::move(items);
}

void FieldReader::get(std::string_view key, Json& out) {
  const Json* v = member(key);
  if (v != nullptr) out = *v;
}

Result<void> FieldReader::done() const {
  if (err_) return fail(*err_);
  return {};
}

}  // namespace tessarune::json
