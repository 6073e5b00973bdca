// Decoding and encoding of the JSON bodies of the maker's APIs by record schemas.
//
// A record declares its keys once:
//
//   struct Answer {
//     std::string id;
//     std::vector<std::string> items;
//     template <class S, class V>
//     static void Fields(S& s, V&& v) {
//       v("id", s.id, json::kKeep);
//       v("items", s.items, json::kOmitEmpty);
//     }
//   };
//
// Keys match exactly or, failing that, without regard to case; null leaves a value as
// it is. Supported members: std::string, bool, signed and unsigned integers,
// std::vector, std::optional, nlohmann::json (any value), and records.
#pragma once

#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/type_traits.h"

namespace morwick::transport::json {

// The per-key rule for empty values. Only Encode acts on it; Decode ignores it.
enum class Omit { kNever, kWhenEmpty };
inline constexpr Omit kKeep = Omit::kNever;
inline constexpr Omit kOmitEmpty = Omit::kWhenEmpty;

// Whether keys that the record lacks are an error.
enum class UnknownKeys { kIgnore, kReject };

// A type is a record when its static Fields accepts a visitor taking a key, a member and an Omit.
template <class T>
concept Record = requires(T& t) {
  T::Fields(t, [](std::string_view, auto&, Omit) {});
};

namespace internal {

using base::IsOptional;
using base::IsVector;

// Compares byte by byte, so in the default "C" locale only ASCII letters fold.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

inline const char* TypeOf(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    // Signed, unsigned and floating-point values all end up here.
    default:
      return "number";
  }
}

inline std::unexpected<base::Error> TypeError(const nlohmann::json& j, const std::string& path,
                                              std::string_view type) {
  return base::Fail("json: cannot unmarshal %s into field %s of type %s", TypeOf(j),
                    path.empty() ? std::string("(document)") : path, type);
}

// With the index added by Decode this gives paths such as "items[2].id"; a top-level key has no
// leading dot.
inline std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

}  // namespace internal

// Picks the decoding by the static type of `out` and recurses into vectors, optionals and records.
// Keys missing from the JSON leave their members untouched, so defaults set beforehand survive. A
// record is filled in place: after an error, members decoded earlier keep their new values.
template <class T>
base::Status Decode(const nlohmann::json& j, T& out, UnknownKeys unknown,
                    const std::string& path = "") {
  using internal::TypeError;
  // Comes before every type check, so null is accepted for any member, and a null array element
  // stays default-constructed. An optional that already holds a value is not reset.
  if (j.is_null()) return {};
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
  } else if constexpr (internal::IsOptional<T>::value) {
    // A value already held is decoded into, not replaced, so a nested record keeps the members
    // that the JSON does not mention.
    if (!out) out.emplace();
    return Decode(j, *out, unknown, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return TypeError(j, path, "string");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return TypeError(j, path, "bool");
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view type = std::is_signed_v<T> ? "int64" : "uint64";
    // Tested first because is_number_integer() is also true for unsigned values, and those above
    // the int64 maximum would not survive the int64_t read below. For an int8_t member 127 passes
    // and 300 is an error.
    if (j.is_number_unsigned()) {
      const uint64_t v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(j, path, type);
      out = static_cast<T>(v);
    } else if (j.is_number_integer()) {
      const int64_t v = j.get<int64_t>();
      if (!std::is_signed_v<T> && v < 0) return TypeError(j, path, type);
      if (std::is_signed_v<T> && (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                                  v > static_cast<int64_t>(std::numeric_limits<T>::max()))) {
        return TypeError(j, path, type);
      }
      out = static_cast<T>(v);
    } else {
      // Floating-point numbers are refused even when whole, so 1.0 does not decode into an
      // integer.
      return TypeError(j, path, type);
    }
  } else if constexpr (internal::IsVector<T>::value) {
    if (!j.is_array()) return TypeError(j, path, "array");
    // Filled apart from `out`, so a bad element leaves the old list as it was, and a good array
    // replaces the list instead of adding to it.
    T items(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (base::Status s = Decode(j[i], items[i], unknown, path + "[" + std::to_string(i) + "]");
          !s) {
        return s;
      }
    }
    out = std::move(items);
  } else {
    static_assert(Record<T>, "no JSON decoding for this member type");
    if (!j.is_object()) return TypeError(j, path, "object");
    for (const auto& [key, value] : j.items()) {
      bool matched = false;
      base::Status status;
      auto try_match = [&](auto equal) {
        T::Fields(out, [&](std::string_view name, auto& field, Omit) {
          // Once a member has matched, the rest are skipped, so one key fills at most one member.
          if (matched || !equal(name, key)) return;
          matched = true;
          status = Decode(value, field, unknown, internal::Join(path, name));
        });
      };
      // The exact pass covers all members before the case-blind one starts, so members "id" and
      // "ID" each get their own key. If the JSON has both but only "id" is declared, both decode
      // into it; keys come in sorted order, so "id" is last and wins.
      try_match([](std::string_view a, std::string_view b) { return a == b; });
      if (!matched) try_match(internal::EqualFold);
      if (!status) return status;
      if (!matched && unknown == UnknownKeys::kReject) {
        return base::Fail("json: unknown field %q", key);
      }
    }
  }
  return {};
}

// The reverse of Decode, choosing by static type in the same way. Object keys come out sorted, not
// in the order of Fields, because nlohmann::json keeps them in an ordered map.
template <class T>
nlohmann::json Encode(const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value;
  } else if constexpr (internal::IsOptional<T>::value) {
    // Reached for an empty optional member only under kKeep; kOmitEmpty drops the key before this.
    return value ? Encode(*value) : nlohmann::json(nullptr);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                       std::is_integral_v<T>) {
    return nlohmann::json(value);
  } else if constexpr (internal::IsVector<T>::value) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : value) list.push_back(Encode(item));
    return list;
  } else {
    static_assert(Record<T>, "no JSON encoding for this member type");
    nlohmann::json object = nlohmann::json::object();
    T::Fields(value, [&](std::string_view key, const auto& field, Omit omit) {
      using F = std::remove_cvref_t<decltype(field)>;
      // Empty means an empty string or vector, an unset optional, false or 0. An optional holding
      // "" or 0 is still written, as are nlohmann::json and record members whatever they hold.
      if (omit == kOmitEmpty) {
        if constexpr (std::is_same_v<F, std::string> || internal::IsVector<F>::value) {
          if (field.empty()) return;
        } else if constexpr (internal::IsOptional<F>::value) {
          if (!field) return;
        } else if constexpr (std::is_same_v<F, bool> || std::is_integral_v<F>) {
          if (field == F{}) return;
        }
      }
      object[std::string(key)] = Encode(field);
    });
    return object;
  }
}

// Encodes as compact text; invalid UTF-8 in texts is replaced, never thrown about.
template <class T>
std::string EncodeText(const T& value) {
  return Encode(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace morwick::transport::json
