// Go-style message formatting used by every message of the system.
//
// Verbs: %v and %s print a value (lists as "[a b]"), %q quotes texts with Go
// escapes (lists of texts as ["a" "b"]), %d prints integers, %x prints bytes,
// texts and integers in lower-case hexadecimal, %T prints the value's type
// name, %w prints an error like %v and, in Errorf, wraps it so that the result
// keeps it inspectable, %f/%g/%e print floats, %% prints a percent sign.
// Flags '-', '0', '+', ' ' and a width and precision are honoured.
//
// A type becomes printable by providing `std::string String() const` (used for
// %v, %s and %q) or by overloading `FormatValue ToFormatValue(const T&)` in its
// own namespace. `GoTypeName<T>` may be specialised to control %T.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/type_traits.h"

namespace morwick::base {

// Go's strconv.Quote: double quotes, Go escapes, invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view text);
// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);

// One argument, converted to the few shapes the verbs know.
struct FormatValue {
  enum class Kind { kNil, kString, kInt, kUint, kFloat, kBool, kError, kList, kBytes, kMap };
  Kind kind = Kind::kNil;
  std::string text;                     // kString, kBytes
  int64_t int_value = 0;                // kInt
  uint64_t uint_value = 0;              // kUint
  double float_value = 0;               // kFloat
  bool bool_value = false;              // kBool
  std::optional<Error> error;           // kError
  std::vector<FormatValue> items;       // kList; kMap as alternating key, value
  std::optional<std::string> stringer;  // a String() form that %v/%s/%q prefer
  std::string type_name;                // for %T
};

template <class T>
struct GoTypeName {
  static std::string Get();  // demangled C++ name unless specialised
};

namespace format_internal {
std::string Demangle(const char* mangled);
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
}  // namespace format_internal

std::string FormatDurationText(std::chrono::nanoseconds d);  // defined in duration.cc

template <class T>
FormatValue MakeFormatValue(const T& v);

// Overloads for the common shapes; found by ordinary lookup inside MakeFormatValue.
inline FormatValue ToFormatValue(std::string_view v) {
  FormatValue f;
  f.kind = FormatValue::Kind::kString;
  f.text = std::string(v);
  f.type_name = "string";
  return f;
}
inline FormatValue ToFormatValue(const Error& e) {
  FormatValue f;
  f.kind = FormatValue::Kind::kError;
  f.error = e;
  f.type_name = "*errors.errorString";
  return f;
}

template <class T>
FormatValue MakeFormatValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  FormatValue f;
  if constexpr (std::is_same_v<U, bool>) {
    f.kind = FormatValue::Kind::kBool;
    f.bool_value = v;
    f.type_name = "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    f = ToFormatValue(std::string_view(&v, 1));
  } else if constexpr (std::is_enum_v<U> && !format_internal::HasString<U>) {
    f = MakeFormatValue(static_cast<std::underlying_type_t<U>>(v));
    f.type_name = GoTypeName<U>::Get();
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    f.kind = FormatValue::Kind::kInt;
    f.int_value = v;
    f.type_name = sizeof(U) >= 4 ? "int" : sizeof(U) == 2 ? "int16" : "int8";
  } else if constexpr (std::is_integral_v<U>) {
    f.kind = FormatValue::Kind::kUint;
    f.uint_value = v;
    f.type_name = sizeof(U) >= 4 ? "uint" : sizeof(U) == 2 ? "uint16" : "uint8";
  } else if constexpr (std::is_floating_point_v<U>) {
    f.kind = FormatValue::Kind::kFloat;
    f.float_value = static_cast<double>(v);
    f.type_name = sizeof(U) == 8 ? "float64" : "float32";
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    f = ToFormatValue(std::string_view(v));
  } else if constexpr (std::is_same_v<U, Error>) {
    f = ToFormatValue(v);
  } else if constexpr (IsDuration<U>::value) {
    f.kind = FormatValue::Kind::kInt;
    f.int_value = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    f.stringer = FormatDurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
    f.type_name = "time.Duration";
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>> ||
                       std::is_same_v<U, std::span<const uint8_t>>) {
    f.kind = FormatValue::Kind::kBytes;
    f.text.assign(reinterpret_cast<const char*>(v.data()), v.size());
    f.type_name = "[]uint8";
  } else if constexpr (IsOptional<U>::value) {
    if (v.has_value()) return MakeFormatValue(*v);
    f.type_name = "<nil>";
  } else if constexpr (IsVector<U>::value) {
    f.kind = FormatValue::Kind::kList;
    for (const auto& item : v) f.items.push_back(MakeFormatValue(item));
    f.type_name = "[]" + GoTypeName<typename U::value_type>::Get();
  } else if constexpr (IsMap<U>::value) {
    f.kind = FormatValue::Kind::kMap;
    for (const auto& [key, value] : v) {
      f.items.push_back(MakeFormatValue(key));
      f.items.push_back(MakeFormatValue(value));
    }
    f.type_name = "map";
  } else if constexpr (format_internal::HasString<U>) {
    f.kind = FormatValue::Kind::kString;
    f.text = v.String();
    f.stringer = f.text;
    f.type_name = GoTypeName<U>::Get();
  } else {
    f = ToFormatValue(v);  // user overload found by argument-dependent lookup
  }
  return f;
}

template <class T>
std::string GoTypeName<T>::Get() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return "string";
  } else if constexpr (std::is_arithmetic_v<U> || IsVector<U>::value || IsDuration<U>::value) {
    return MakeFormatValue(U{}).type_name;
  } else {
    return format_internal::Demangle(typeid(U).name());
  }
}

// Formats with pre-converted arguments; errors passed to %w are appended to `wrapped`.
std::string FormatValues(std::string_view format, const std::vector<FormatValue>& args,
                         std::vector<Error>* wrapped);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatValues(format, {MakeFormatValue(args)...}, nullptr);
}

// An error whose message is Sprintf(format, args...); every error formatted with
// %w is wrapped (inspectable with Is/As), errors formatted with %s/%v are not.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::vector<Error> wrapped;
  std::string text = FormatValues(format, {MakeFormatValue(args)...}, &wrapped);
  return Error(std::move(text), std::move(wrapped));
}

// Shorthand for returning a formatted error from a function returning Result/Status.
template <class... Args>
std::unexpected<Error> Fail(std::string_view format, const Args&... args) {
  return std::unexpected(Errorf(format, args...));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace morwick::base
