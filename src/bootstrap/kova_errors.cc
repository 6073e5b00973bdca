/*
 * Decodes the control plane's error answers and renders them as text. FromJSON reads one document
 * in both forms and merges what it finds into a single list; the String methods print one entry or
 * the whole list, with NaturalText rendering the arguments.
 */
#include "bootstrap/kova_errors.h"

#include "base/format.h"
#include "bootstrap/kova_wire.h"
#include "transport/json_codec.h"

namespace morwick::bootstrap::kova {
namespace {

using transport::json::kKeep;

struct SingleError {
  std::string error;
  std::string error_description;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("error", s.error, kKeep);
    v("error_description", s.error_description, kKeep);
  }
};

struct InnerError {
  int64_t code = 0;
  std::string message;
  std::vector<nlohmann::json> args;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("code", s.code, kKeep);
    v("message", s.message, kKeep);
    v("args", s.args, kKeep);
  }
};

struct BundleError {
  std::vector<InnerError> errors;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("errors", s.errors, kKeep);
  }
};

}  // namespace

// An entry with no ID and the description "denied" prints as "E0000: denied".
std::string NEBResponseError::String() const {
  std::string text = error_id.empty() ? "E0000" : error_id;
  if (!args.empty()) {
    text += "[";
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) text += " ";
      text += NaturalText(args[i]);
    }
    text += "]";
  }
  if (!description.empty()) text += ": " + description;
  return text;
}

base::Result<NEBResponseErrors> NEBResponseErrors::FromJSON(const nlohmann::json& value) {
  using transport::json::UnknownKeys;
  SingleError single;
  BundleError bundle;
  // Both forms are decoded from the same value. Unknown keys have to be ignored, because the keys
  // of one form are unknown to the other.
  if (base::Status s = transport::json::Decode(value, single, UnknownKeys::kIgnore); !s) {
    return std::unexpected(s.error());
  }
  if (base::Status s = transport::json::Decode(value, bundle, UnknownKeys::kIgnore); !s) {
    return std::unexpected(s.error());
  }
  NEBResponseErrors out;
  // Either text is enough to make an entry. Without this test a document in the list form would
  // gain a blank first entry.
  if (!single.error.empty() || !single.error_description.empty()) {
    out.errors.push_back({single.error, single.error_description, {}});
  }
  for (InnerError& inner : bundle.errors) {
    // The number is not padded: code 0 gives "E0", not "E0000".
    out.errors.push_back(
        {base::Sprintf("E%d", inner.code), std::move(inner.message), std::move(inner.args)});
  }
  return out;
}

std::string NEBResponseErrors::String() const {
  if (errors.empty()) return "";
  if (errors.size() == 1) return errors.front().String();
  std::string text = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += ", ";
    text += errors[i].String();
  }
  return text + "]";
}

}  // namespace morwick::bootstrap::kova
