/*
 * Builds a JSON log line by appending to a string instead of filling a JSON object, so members
 * keep their order. FormatJsonLine writes the opening brace and the timestamp, then passes each
 * further member through AppendMember, and AppendJsonValue recurses into lists and maps.
 * nlohmann::json encodes the single strings and numbers.
 */
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "base/format.h"
#include "log/layout.h"

namespace morwick::log {
namespace {

// The last directory and the file name: "signer/signer.cc".
std::string_view ShortPath(std::string_view path) {
  const size_t last = path.rfind('/');
  // Without the check for 0, `last - 1` would wrap around for "/main.cc". In
  // "src/signer/signer.cc" the slashes at 10 and 3 leave the text from 4 on, "signer/signer.cc".
  if (last == std::string_view::npos || last == 0) return path;
  const size_t before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

void AppendString(std::string& out, std::string_view text) {
  // The default error handler throws on invalid UTF-8; `replace` writes U+FFFD instead, so such
  // text still gets logged.
  out += nlohmann::json(std::string(text))
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendJsonValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, v);
        } else if constexpr (std::is_same_v<T, ValueList>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            AppendJsonValue(out, v[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, ValueMap>) {
          out += '{';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ',';
            AppendString(out, v[i].first);
            out += ':';
            AppendJsonValue(out, v[i].second);
          }
          out += '}';
        } else {
          // Integers and doubles; NaN and infinity come out as null.
          out += nlohmann::json(v).dump();
        }
      },
      value.v);
}

void AppendMember(std::string& out, std::string_view key, const Value& value) {
  // The leading comma relies on "ts" having been written first.
  out += ',';
  AppendString(out, key);
  out += ':';
  AppendJsonValue(out, value);
}

}  // namespace

std::string_view FormatName(Format format) { return format == Format::kJson ? "json" : "text"; }

std::string FormatJsonLine(const Record& record, const Stamp& stamp) {
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.time.time_since_epoch()).count();
  // Milliseconds with a six-digit fraction: 1702606157123456789 ns gives 1702606157123.456789, and
  // 5 ns gives 0.000005. A negative remainder is written as zeros.
  std::string out =
      base::Sprintf("{\"ts\":%d.%06d", nanos / 1000000, nanos % 1000000 < 0 ? 0 : nanos % 1000000);
  AppendMember(out, "caller",
               Value{base::Sprintf("%s:%d", ShortPath(record.location.file_name()),
                                   static_cast<int64_t>(record.location.line()))});
  if (!record.dotted_name.empty()) {
    AppendMember(out, "logger", Value{std::string(record.dotted_name)});
  }
  AppendMember(out, "msg", Value{std::string(record.message)});
  // Error records carry no "v", and a null error leaves out "err".
  if (record.is_error) {
    if (record.error != nullptr) AppendMember(out, "err", Value{record.error->message()});
  } else {
    AppendMember(out, "v", Value{static_cast<int64_t>(record.verbosity)});
  }
  if (record.values != nullptr) {
    for (const Field& field : *record.values) AppendMember(out, field.key, field.value);
  }
  // Line breaks inside texts are escaped, so this is the only one in the line.
  out += "}\n";
  return out;
}

}  // namespace morwick::log
