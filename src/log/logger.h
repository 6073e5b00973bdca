// The structured logger every component writes through: a message plus
// key/value pairs, a nested name, and a verbosity.
//
//   log::Logger logger = log::FromContext(ctx).WithName("signer");
//   logger.Info("stored bundle", "certificateID", id);
//   logger.V(1).Info("details", "count", 3);
//   logger.Error(err, "failed to renew");
//
// Thread safety: Logger is an immutable value; all operations are safe for
// concurrent use. Sinks must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/type_traits.h"

namespace morwick::log {

// A logged value: JSON-like. Texts are quoted in the text layout. A ValueMap is
// a nested object whose members keep their order (the JSON layout writes it as
// an object).
struct Value;
using ValueList = std::vector<Value>;
using ValueMap = std::vector<std::pair<std::string, Value>>;
struct Value {
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, ValueList, ValueMap> v;
};

// Converts common types to a log value; types with String() log as that text.
template <class T>
Value ToLogValue(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return value;
  } else if constexpr (std::is_same_v<U, bool>) {
    return Value{value};
  } else if constexpr (std::is_enum_v<U> && !base::format_internal::HasString<U>) {
    return Value{static_cast<int64_t>(value)};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Value{static_cast<int64_t>(value)};
  } else if constexpr (std::is_integral_v<U>) {
    return Value{static_cast<uint64_t>(value)};
  } else if constexpr (std::is_floating_point_v<U>) {
    return Value{static_cast<double>(value)};
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return Value{std::string(std::string_view(value))};
  } else if constexpr (std::is_same_v<U, base::Error>) {
    return Value{value.message()};
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return Value{nullptr};
  } else if constexpr (base::IsVector<U>::value) {
    ValueList list;
    for (const auto& item : value) list.push_back(ToLogValue(item));
    return Value{std::move(list)};
  } else if constexpr (base::IsOptional<U>::value) {
    return value ? ToLogValue(*value) : Value{nullptr};
  } else {
    return Value{base::Sprintf("%v", value)};
  }
}

struct Field {
  std::string key;
  Value value;
};
using Fields = std::vector<Field>;

// A message with the source position of the call that logs it.
struct Message {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Message(
      const S& text, std::source_location loc = std::source_location::current())
      : text(text), location(loc) {}
  std::string_view text;
  std::source_location location;
};

// One record handed to a sink.
struct Record {
  int verbosity = 0;  // info records only
  bool is_error = false;
  std::string_view name;         // nested names joined by "/"
  std::string_view dotted_name;  // the same names joined by "."
  std::string_view message;
  const base::Error* error = nullptr;  // error records only; may be null
  const Fields* values = nullptr;      // WithValues pairs, then the call's pairs
  std::source_location location;
};

// Where records go. Implementations are the text and JSON layouts.
class Sink {
 public:
  virtual ~Sink() = default;
  // Whether an info record at `verbosity` from `file` would be written.
  virtual bool Enabled(int verbosity, std::string_view file) const = 0;
  virtual void Write(const Record& record) = 0;
};

class Logger {
 public:
  // A logger that discards everything.
  Logger() = default;
  explicit Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  // Appends a name segment; segments are joined by "/" (and by "." for JSON lines).
  Logger WithName(std::string_view name) const {
    Logger l = *this;
    l.name_ = name_.empty() ? std::string(name) : name_ + "/" + std::string(name);
    l.dotted_name_ =
        dotted_name_.empty() ? std::string(name) : dotted_name_ + "." + std::string(name);
    return l;
  }

  template <class... KV>
  Logger WithValues(const KV&... kv) const {
    Logger l = *this;
    auto values = std::make_shared<Fields>(values_ ? *values_ : Fields{});
    AppendPairs(*values, kv...);
    l.values_ = std::move(values);
    return l;
  }

  // A logger whose Info records carry verbosity `level` more than this one's.
  Logger V(int level) const {
    Logger l = *this;
    l.verbosity_ += level;
    return l;
  }

  bool Enabled(std::source_location loc = std::source_location::current()) const {
    return sink_ && sink_->Enabled(verbosity_, loc.file_name());
  }

  template <class... KV>
  void Info(Message msg, const KV&... kv) const {
    if (!sink_ || !sink_->Enabled(verbosity_, msg.location.file_name())) return;
    Emit(false, nullptr, msg, kv...);
  }

  // Error records are always written, whatever the verbosity.
  template <class... KV>
  void Error(const base::Error& err, Message msg, const KV&... kv) const {
    if (!sink_) return;
    Emit(true, &err, msg, kv...);
  }
  template <class... KV>
  void Error(std::nullptr_t, Message msg, const KV&... kv) const {
    if (!sink_) return;
    Emit(true, nullptr, msg, kv...);
  }

  const std::string& name() const { return name_; }
  const std::shared_ptr<Sink>& sink() const { return sink_; }

 private:
  static void AppendPairs(Fields&) {}
  template <class K, class V, class... Rest>
  static void AppendPairs(Fields& out, const K& key, const V& value, const Rest&... rest) {
    out.push_back(Field{std::string(std::string_view(key)), ToLogValue(value)});
    AppendPairs(out, rest...);
  }
  template <class K>
  static void AppendPairs(Fields& out, const K& key) {
    out.push_back(Field{std::string(std::string_view(key)), Value{"(MISSING)"}});
  }

  template <class... KV>
  void Emit(bool is_error, const base::Error* err, const Message& msg, const KV&... kv) const {
    Fields fields = values_ ? *values_ : Fields{};
    AppendPairs(fields, kv...);
    Record r;
    r.verbosity = verbosity_;
    r.is_error = is_error;
    r.name = name_;
    r.dotted_name = dotted_name_;
    r.message = msg.text;
    r.error = err;
    r.values = &fields;
    r.location = msg.location;
    sink_->Write(r);
  }

  std::shared_ptr<Sink> sink_;
  std::string name_;
  std::string dotted_name_;
  std::shared_ptr<const Fields> values_;
  int verbosity_ = 0;
};

}  // namespace morwick::log
