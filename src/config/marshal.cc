/*
 * Turns the configuration into a tree of YamlValue nodes and hands that to the YAML writer. Encode
 * picks the node kind from the static type and calls itself for optionals, list items and record
 * fields; for each record field it asks IsZero whether an omittable key can be dropped.
 */
#include "config/marshal.h"

#include <chrono>
#include <optional>
#include <type_traits>

#include "base/type_traits.h"
#include "config/schema.h"
#include "config/yaml_writer.h"

namespace morwick::config {
namespace {

using base::IsOptional;
using base::IsVector;

// For an optional just presence counts: one that holds false or 0 is not zero, so its key is still
// written.
template <class T>
bool IsZero(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, File>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<T, base::Uuid>) {
    return v.IsNil();
  } else {
    return false;  // records are never empty
  }
}

template <class T>
YamlValue Encode(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v) : YamlValue::Null();
  } else if constexpr (IsVector<T>::value) {
    YamlValue list = YamlValue::List();
    for (const auto& item : v) list.list.push_back(Encode(item));
    return list;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return YamlValue::String(v);
  } else if constexpr (std::is_same_v<T, File>) {
    // bool has to be tested before the integral branch, because std::is_integral is true for bool
    // too and would print it as a number.
    return YamlValue::String(v.path);
  } else if constexpr (std::is_same_v<T, bool>) {
    return YamlValue::Bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    return YamlValue::Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    // Durations are written as a nanosecond count, so 24h becomes 86400000000000.
    return YamlValue::Int(v.count());
  } else if constexpr (std::is_same_v<T, base::Uuid>) {
    return YamlValue::String(v.String());
  } else {
    // The condition depends on T, so a field type without a branch stops the build instead of
    // being written wrongly.
    static_assert(schema::Record<T>, "no encoding for this field type");
    YamlValue map = YamlValue::Map();
    schema::Fields(v, [&](std::string_view key, const auto& field, schema::Omit omit) {
      if (omit == schema::Omit::kWhenEmpty && IsZero(field)) return;
      map.map.insert_or_assign(std::string(key), Encode(field));
    });
    return map;
  }
}

}  // namespace

std::string MarshalYAML(const Config& config) { return WriteYaml(Encode(config)); }

}  // namespace morwick::config
