/*
 * Turns one member of a JSON object into a C++ value after checking its type, and formats time
 * points as UTC text. The readers look the member up through Member, which folds an absent member,
 * a null and a non-object parent into one case; they answer that with the empty value and fail on
 * a present member of the wrong type. Join builds the dotted path for those errors, and both time
 * formatters share Format.
 */
#include "kube/json_fields.h"

#include <ctime>

#include "base/base64.h"
#include "base/format.h"

namespace morwick::kube {
namespace {

using base::Fail;
using base::Result;
using nlohmann::json;

// A top-level object has an empty path: Join("", "spec") gives "spec", while Join("spec",
// "request") gives "spec.request".
std::string Join(const std::string& path, const char* key) {
  return path.empty() ? key : path + "." + key;
}

// The member, or nullptr when absent or null (or when `object` is not an object).
const json* Member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // The pointer refers into `object`, so it is valid just while `object` lives unchanged.
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

Result<std::string> ReadText(const json& object, const char* key, const std::string& path) {
  const json* v = Member(object, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return Fail("%s: expected a string", Join(path, key));
  return v->get<std::string>();
}

Result<bool> ReadBool(const json& object, const char* key, const std::string& path) {
  const json* v = Member(object, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return Fail("%s: expected a boolean", Join(path, key));
  return v->get<bool>();
}

Result<int64_t> ReadInt(const json& object, const char* key, const std::string& path) {
  const json* v = Member(object, key);
  if (v == nullptr) return int64_t{0};
  // A number written with a fraction or exponent, such as 1.0, is held as floating point and
  // refused rather than truncated.
  if (!v->is_number_integer()) return Fail("%s: expected an integer", Join(path, key));
  return v->get<int64_t>();
}

Result<std::vector<std::string>> ReadTextList(const json& object, const char* key,
                                              const std::string& path) {
  std::vector<std::string> out;
  const json* v = Member(object, key);
  if (v == nullptr) return out;
  if (!v->is_array()) return Fail("%s: expected a list of strings", Join(path, key));
  for (const json& item : *v) {
    // A null item is an error, unlike a null list; one bad item fails the whole read.
    if (!item.is_string()) return Fail("%s: expected a list of strings", Join(path, key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::map<std::string, std::string>> ReadTextMap(const json& object, const char* key,
                                                       const std::string& path) {
  std::map<std::string, std::string> out;
  const json* v = Member(object, key);
  if (v == nullptr) return out;
  if (!v->is_object()) return Fail("%s: expected a map of strings", Join(path, key));
  for (const auto& [k, item] : v->items()) {
    // The map key joins the path: a number under "app" in "metadata.labels" is reported as
    // "metadata.labels.app: expected a string".
    if (!item.is_string()) return Fail("%s.%s: expected a string", Join(path, key), k);
    out.emplace(k, item.get<std::string>());
  }
  return out;
}

Result<std::string> ReadBytes(const json& object, const char* key, const std::string& path) {
  Result<std::string> text = ReadText(object, key, path);
  if (!text) return text;
  Result<std::vector<uint8_t>> bytes = base::Base64Decode(*text);
  if (!bytes) return Fail("%s: %s", Join(path, key), bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

Result<json> ReadObject(const json& object, const char* key, const std::string& path) {
  const json* v = Member(object, key);
  if (v == nullptr) return json();
  if (!v->is_object()) return Fail("%s: expected an object", Join(path, key));
  return *v;
}

namespace {
std::string Format(base::TimePoint t, bool micro) {
  const auto since = t.time_since_epoch();
  // floor rounds towards the past, also before 1970, which keeps the microsecond part below within
  // 0 to 999999: -0.25 s becomes second -1 plus 750000, where a truncating cast would give second
  // 0 and -250000.
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(since).count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micro) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        since - std::chrono::floor<std::chrono::seconds>(since))
                        .count();
    // Zero-padded because 1500 microseconds must read ".001500", not ".1500".
    out += base::Sprintf(".%06d", us);
  }
  return out + "Z";
}
}  // namespace

std::string FormatTime(base::TimePoint t) { return Format(t, false); }
std::string FormatMicroTime(base::TimePoint t) { return Format(t, true); }

}  // namespace morwick::kube
