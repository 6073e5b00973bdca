/*
 * Renders a log record as one line of text: a fixed header, the quoted message, then key=value
 * pairs. FormatTextLine builds the header and passes the logger name, the error and the record's
 * fields in that order to AppendPair, which relies on AppendTextValue to render the value.
 */
#include <time.h>

#include <chrono>
#include <string>
#include <variant>

#include "base/format.h"
#include "log/layout.h"

namespace morwick::log {
namespace {

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Calls itself for nested values: a list of true and null becomes [true <nil>], and a map from k
// to true becomes map[k:true]. Strings are quoted at every depth, while map keys are written as
// they are.
void AppendTextValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += base::Quote(v);
        } else if constexpr (std::is_same_v<T, ValueList>) {
          out += '[';
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ' ';
            AppendTextValue(out, v[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, ValueMap>) {
          out += "map[";
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ' ';
            out += v[i].first;
            out += ':';
            AppendTextValue(out, v[i].second);
          }
          out += ']';
        } else {
          out += base::Sprintf("%v", v);
        }
      },
      value.v);
}

void AppendPair(std::string& out, std::string_view key, const Value& value) {
  out += ' ';
  out += key;
  out += '=';
  AppendTextValue(out, value);
}

}  // namespace

std::string FormatTextLine(const Record& record, const Stamp& stamp) {
  using namespace std::chrono;
  const auto since_epoch = stamp.time.time_since_epoch();
  const time_t seconds = duration_cast<std::chrono::seconds>(since_epoch).count();
  // Keeps only the part below a second: 1.5 s is 1500000 microseconds, which leaves 500000.
  const auto micros = duration_cast<microseconds>(since_epoch).count() % 1000000;
  struct tm tm {};
  // The _r variant fills a local struct, so threads that log at the same time do not share a
  // result buffer.
  localtime_r(&seconds, &tm);

  // An error on 5 March from thread 812 starts "E0305 14:07:09.000123     812 main.cc:42] ";
  // tm_mon counts from 0, hence the + 1.
  std::string out = base::Sprintf(
      "%s%02d%02d %02d:%02d:%02d.%06d %7d %s:%d] ", record.is_error ? "E" : "I", tm.tm_mon + 1,
      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int64_t>(micros), stamp.thread_id,
      BaseName(record.location.file_name()), static_cast<int64_t>(record.location.line()));
  out += base::Quote(record.message);
  if (!record.name.empty()) AppendPair(out, "logger", Value{std::string(record.name)});
  if (record.error != nullptr) AppendPair(out, "err", Value{record.error->message()});
  if (record.values != nullptr) {
    for (const Field& field : *record.values) AppendPair(out, field.key, field.value);
  }
  out += '\n';
  return out;
}

}  // namespace morwick::log
