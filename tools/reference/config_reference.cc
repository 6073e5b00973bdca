// config-reference: prints docs/configuration-reference.md from the configuration
// schema (config/schema.h): every key of the file with its type, its default (what
// Default fills into an empty value) and the modes that allow it (development mode
// with the file or selfSigned bootstrap, Talvex mode with kova or orb).
// `config-reference > docs/configuration-reference.md` regenerates the committed copy;
// the test reference.configuration fails while the two differ.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "config/merge.h"
#include "config/schema.h"
#include "config/validate.h"

namespace morwick::config {
namespace {

// std::optional<R> and std::vector<R> of a record R.
template <class T>
struct OptionalRecord : std::false_type {};
// Matches only when the optional holds a record. std::optional<bool> and the like stay with the
// false case above and are treated as scalars.
template <schema::Record R>
struct OptionalRecord<std::optional<R>> : std::true_type {};
template <class T>
struct RecordList : std::false_type {};
// A list of strings does not match, so it is documented as one key with a list type and not as a
// list of objects.
template <schema::Record R>
struct RecordList<std::vector<R>> : std::true_type {};

// Every optional record present and every list of records holding one element, all
// the way down: a configuration with every key in place and every scalar empty.
template <class T>
void Populate(T& value) {
  // Which branch applies is settled at compile time from the member's type, and anything that is
  // neither a record nor a wrapper of one is left untouched. A record type that contained itself,
  // even through an optional or a list, would make this recurse without end.
  if constexpr (schema::Record<T>) {
    schema::Fields(value, [](const char*, auto& member, schema::Omit) { Populate(member); });
  } else if constexpr (OptionalRecord<T>::value) {
    Populate(value.emplace());
  } else if constexpr (RecordList<T>::value) {
    // Run on a fresh Config, this leaves exactly one element in each record list, the one that
    // Writer later reads with front().
    Populate(value.emplace_back());
  }
}

std::string Quoted(const std::string& text) { return "`" + text + "`"; }

// The type of a scalar or list of scalars as the file writes it.
std::string TypeOf(const std::string&) { return "string"; }
// The overload is picked by the member's type alone and the value is not read. A schema member of
// a new type needs an overload both here and in DefaultOf.
std::string TypeOf(const File&) { return "file path"; }
std::string TypeOf(const bool&) { return "boolean"; }
std::string TypeOf(const std::optional<bool>&) { return "boolean"; }
std::string TypeOf(const std::optional<std::string>&) { return "string"; }
std::string TypeOf(const int64_t&) { return "integer"; }
std::string TypeOf(const uint16_t&) { return "integer (port)"; }
std::string TypeOf(const std::optional<uint16_t>&) {
  // The two numbers are the TLS protocol versions 0x0303 and 0x0304 in decimal. Every optional
  // uint16_t member gets this text, so one with another meaning could not share the type.
  return "integer (771: TLS 1.2, 772: TLS 1.3)";
}
std::string TypeOf(const std::chrono::nanoseconds&) { return "integer (nanoseconds)"; }
std::string TypeOf(const base::Uuid&) { return "UUID"; }
std::string TypeOf(const std::vector<std::string>&) { return "list of strings"; }
std::string TypeOf(const PolicyNames&) { return "list of policy names"; }

// The value Default filled in, or "" for none.
std::string DefaultOf(const std::string& v) { return v.empty() ? "" : Quoted(v); }
std::string DefaultOf(const File& v) { return v.empty() ? "" : Quoted(v.path); }
// A plain bool cannot tell an unset value from false, so false shows no default. The optional
// overload below can tell them apart and prints `false` when Default set it.
std::string DefaultOf(const bool& v) { return v ? "`true`" : ""; }
std::string DefaultOf(const std::optional<bool>& v) { return v ? (*v ? "`true`" : "`false`") : ""; }
std::string DefaultOf(const std::optional<std::string>& v) { return v ? Quoted(*v) : ""; }
// Zero counts as not filled in, here and in the port and duration overloads.
std::string DefaultOf(const int64_t& v) { return v == 0 ? "" : Quoted(std::to_string(v)); }
std::string DefaultOf(const uint16_t& v) { return v == 0 ? "" : Quoted(std::to_string(v)); }
std::string DefaultOf(const std::optional<uint16_t>& v) {
  return v ? Quoted(std::to_string(*v)) : "";
}
std::string DefaultOf(const std::chrono::nanoseconds& v) {
  // Printed in the unit the file uses: a default of one second appears as `1000000000`.
  return v.count() == 0 ? "" : Quoted(std::to_string(v.count()));
}
std::string DefaultOf(const base::Uuid& v) {
  // Compares the text form with that of a default-constructed Uuid, which stands for no value.
  return v.String() == base::Uuid().String() ? "" : Quoted(v.String());
}
std::string DefaultOf(const std::vector<std::string>& v) {
  if (v.empty()) return "";
  std::string out;
  // Each item is quoted on its own, so a and b come out as `a`, `b`.
  for (const std::string& item : v) out += (out.empty() ? "" : ", ") + Quoted(item);
  return out;
}
std::string DefaultOf(const PolicyNames& v) { return v ? DefaultOf(*v) : ""; }

// Defaults that the service chooses when it runs, by the end of their keys.
constexpr std::pair<std::string_view, std::string_view> kRunTimeDefaults[] = {
    {".pkcs11.signingSessions",
     "twice the processors, at most the token's ulMaxRwSessionCount and ulMaxSessionCount"},
};

std::string RunTimeDefault(std::string_view key) {
  for (const auto& [suffix, text] : kRunTimeDefaults) {
    // Matching the end of the key lets one entry serve the same setting under different parents.
    // The first match wins, so a longer suffix would have to come before a shorter one it ends
    // with.
    if (key.ends_with(suffix)) return std::string(text);
  }
  return "";
}

struct Row {
  std::string key, type, default_value, modes;
};

// Where each mode is allowed, from the code that decides it.
struct Modes {
  std::vector<std::pair<std::string, std::string>> bootstrap;  // bootstrap.<key> → its Mode()
  std::vector<std::string> control_plane;                      // ForbiddenFieldsIn
  std::set<std::string> not_in_dev;                            // forbidden in development mode

  static bool Under(const std::string& key, const std::string& prefix) {
    // Requiring "." or "[]" after the prefix stops false matches: "policies" covers
    // "policies[].subject" but not a key named "policiesExtra".
    return key == prefix || key.rfind(prefix + ".", 0) == 0 || key.rfind(prefix + "[]", 0) == 0;
  }
  bool UnderAny(const std::string& key, const auto& prefixes) const {
    for (const std::string& prefix : prefixes) {
      if (Under(key, prefix)) return true;
    }
    return false;
  }
  std::string Of(const std::string& key) const {
    bool dev = !UnderAny(key, not_in_dev), talvex = true;
    for (const auto& [prefix, mode] : bootstrap) {
      // A bootstrap method belongs to a single mode, so a match rules out the other one. The
      // conditional selects the variable to clear: mode "dev" clears talvex, and another mode
      // clears dev. Keys outside bootstrap change neither.
      if (Under(key, prefix)) (mode == "dev" ? talvex : dev) = false;
    }
    const bool from_control_plane = UnderAny(key, control_plane);
    // The order of these tests decides the wording. A key allowed in development that the control
    // plane also supplies gets the combined text; one forbidden in development that the control
    // plane supplies is marked as coming from there only.
    if (dev && talvex && !from_control_plane) return "both";
    if (dev && from_control_plane) return "development (Talvex: from the control plane)";
    if (dev) return "development";
    if (talvex && from_control_plane) return "from the Talvex control plane only";
    return "Talvex";
  }
};

// Walks a populated configuration depth first and collects one row per key, a parent ahead of its
// children and siblings in the order the schema lists them. It keeps a reference to the Modes it
// is given, so that object must outlive it.
class Writer {
 public:
  explicit Writer(const Modes& modes) : modes_(modes) {}

  template <class R>
  void Record(const std::string& prefix, const R& record) {
    schema::Fields(record, [&](const char* key, const auto& member, schema::Omit) {
      // Top-level keys have no parent and get no leading dot: "policies" at the top, then
      // "policies[].subject" below it.
      Member(prefix.empty() ? std::string(key) : prefix + "." + key, member);
    });
  }

  const std::vector<Row>& rows() const { return rows_; }

 private:
  template <class T>
  void Member(const std::string& key, const T& value) {
    if constexpr (schema::Record<T>) {
      Add(key, "object", "");
      Record(key, value);
    } else if constexpr (OptionalRecord<T>::value) {
      Add(key, "object", "");
      // Dereferences without a check, as front() does below, so the record must have gone through
      // Populate first. The branches here mirror the ones there.
      Record(key, *value);
    } else if constexpr (RecordList<T>::value) {
      Add(key, "list of objects", "");
      Record(key + "[]", value.front());
    } else {
      std::string default_value = DefaultOf(value);
      // A value set by Default takes precedence; the text for defaults chosen at run time is
      // looked up only when there is none.
      Add(key, TypeOf(value), default_value.empty() ? RunTimeDefault(key) : default_value);
    }
  }
  void Add(const std::string& key, std::string type, std::string default_value) {
    rows_.push_back({key, std::move(type), std::move(default_value), modes_.Of(key)});
  }

  const Modes& modes_;
  std::vector<Row> rows_;
};

// "policies[0].subject" as a reference key: "policies[].subject".
std::string WithoutIndexes(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    out += path[i];
    // The bracket is already copied; the inner loop skips up to the character before ']', which
    // the next round copies. For "policies[12].subject" it passes over 1 and 2, giving
    // "policies[].subject".
    if (path[i] == '[') {
      while (i + 1 < path.size() && path[i + 1] != ']') ++i;
    }
  }
  return out;
}

// Learns the rules by asking the configuration code about a document with every key present, so
// the reference follows that code without a second list. It needs a populated Config, because keys
// that are absent cannot be reported.
Modes FindModes(const Config& every_key) {
  Modes modes;
  schema::Fields(every_key.bootstrap, [&](const char* key, const auto& member, schema::Omit) {
    // Each round starts from an empty Bootstrap and fills in one member, so that Mode() answers
    // for that method alone.
    Bootstrap only;
    schema::Fields(only, [&](const char* other, auto& slot, schema::Omit) {
      // The type test makes the assignment compile, since slots of other types could not take this
      // member. The name test then picks the right slot if two share a type.
      if constexpr (std::is_same_v<std::decay_t<decltype(slot)>, std::decay_t<decltype(member)>>) {
        if (std::string(other) == key) slot = member;
      }
    });
    modes.bootstrap.emplace_back("bootstrap." + std::string(key), std::string(only.Mode()));
  });
  modes.control_plane = ForbiddenFieldsIn(every_key);
  for (const FieldError& error :
       ValidatePolicies("policies", every_key.policies, /*dev_mode=*/true, /*talvex_mode=*/false)) {
    // Checking a policy with empty values can yield other kinds of error too; those say nothing
    // about modes and are passed over. Removing the index makes the path comparable with the keys
    // that Writer builds.
    if (error.type == FieldErrorType::kForbidden)
      modes.not_in_dev.insert(WithoutIndexes(error.field));
  }
  return modes;
}

// Keeps a table cell from being completely empty by putting a space in it.
std::string Cell(const std::string& text) { return text.empty() ? " " : text; }

}  // namespace
}  // namespace morwick::config

int main() {
  using namespace morwick::config;
  // Default reads TMPDIR; the reference shows the variable, not this machine's value.
  ::setenv("TMPDIR", "$TMPDIR", 1);
  Config every_key;
  Populate(every_key);
  const Modes modes = FindModes(every_key);
  // Runs after Populate so that defaults are also filled into nested records and list elements,
  // and after FindModes, which therefore sees the scalars still empty.
  Default(every_key);
  Writer writer(modes);
  writer.Record("", every_key);

  std::printf(
      "# Configuration reference\n\n"
      "<!-- Generated by build/tools/reference/config-reference from src/config/schema.h;\n"
      "     the test reference.configuration fails when this file and the schema differ. -->\n\n"
      "Every key of the configuration file (YAML or JSON; `morwick run --config FILE`), with\n"
      "its type, the default filled in when it is absent or empty, and the modes that allow\n"
      "it: development mode (bootstrap `file` or `selfSigned`) and Talvex mode (bootstrap\n"
      "`kova` or `orb`). In Talvex mode the control plane's document supplies the keys marked\n"
      "\"from the control plane\"; a local file that sets them is refused. `[]` stands for\n"
      "every element of a list. Beyond these rules, `morwick validate --config FILE` checks\n"
      "the values themselves and prints the effective configuration.\n\n"
      "| Key | Type | Default | Modes |\n|---|---|---|---|\n");
  // Each row becomes one line of the Markdown table, in the order Writer collected them.
  for (const Row& row : writer.rows()) {
    std::printf("| `%s` | %s | %s | %s |\n", row.key.c_str(), row.type.c_str(),
                Cell(row.default_value).c_str(), row.modes.c_str());
  }
  return 0;
}
