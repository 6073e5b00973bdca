/*
 * Decodes the response bodies whose shape a plain field list cannot express, and turns service
 * errors into texts. VaultSecretResponse walks its two nested maps itself. NEBOAuthError::FromJSON
 * picks one of two layouts and records which one it found; its String relies on that record.
 */
#include "connection/secret_source_wire.h"

#include "base/format.h"

namespace morwick::connection {

namespace {

// Used only to decode the single form strictly. NEBOAuthError also holds the list and the form
// flag, which are not keys of that form.
struct NEBSingleError {
  std::string error;
  std::string error_description;
  int64_t server_time = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("error", s.error, transport::json::kKeep);
    v("error_description", s.error_description, transport::json::kKeep);
    v("server_time", s.server_time, transport::json::kKeep);
  }
};

}  // namespace

// Missing or null data at either level gives an empty map, not an error, so VaultSecretStep then
// reports the field as not found. One value that is not text fails the whole body: {"data":
// {"data": {"port": 8080}}} is refused even if port is not wanted.
base::Result<VaultSecretResponse> VaultSecretResponse::FromJSON(const nlohmann::json& value) {
  VaultSecretResponse out;
  if (!value.is_object()) return base::Fail("json: cannot unmarshal into the secret response");
  auto outer = value.find("data");
  if (outer == value.end() || outer->is_null()) return out;
  if (!outer->is_object()) return base::Fail("json: cannot unmarshal data of the secret response");
  auto inner = outer->find("data");
  if (inner == outer->end() || inner->is_null()) return out;
  if (!inner->is_object()) return base::Fail("json: cannot unmarshal data.data of the secret");
  for (const auto& [key, item] : inner->items()) {
    if (!item.is_string()) {
      return base::Fail("json: cannot unmarshal field %q of the secret into a string", key);
    }
    out.data[key] = item.get<std::string>();
  }
  return out;
}

std::string VaultError::String() const {
  if (errors.empty()) return "<empty error>";
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) out += (i ? "; " : "") + errors[i];
  return out;
}

std::string ORBOAuthError::String() const {
  if (!error.empty() && !error_description.empty()) return error + ": " + error_description;
  if (!error.empty()) return error;
  if (!error_description.empty()) return error_description;
  return "<empty error>";
}

base::Result<NEBOAuthError> NEBOAuthError::FromJSON(const nlohmann::json& value) {
  NEBOAuthError out;
  if (!value.is_object()) return base::Fail("json: cannot unmarshal the NEB token error");
  // The key alone decides the form. If its value does not decode, the call fails and the single
  // form is not tried.
  if (value.contains("errors")) {
    std::vector<Item> items;
    if (base::Status s =
            transport::json::Decode(value["errors"], items, transport::json::UnknownKeys::kReject);
        !s) {
      return std::unexpected(s.error());
    }
    out.errors = std::move(items);
    return out;
  }
  NEBSingleError single;
  if (base::Status s =
          transport::json::Decode(value, single, transport::json::UnknownKeys::kReject);
      !s) {
    return std::unexpected(s.error());
  }
  // Has to be computed before the moves below, which leave the strings unspecified. server_time
  // alone does not count: {"server_time": 5} decodes but prints as "".
  out.single = !single.error.empty() || !single.error_description.empty();
  out.error = std::move(single.error);
  out.error_description = std::move(single.error_description);
  out.server_time = single.server_time;
  return out;
}

std::string NEBOAuthError::String() const {
  // Items are separated by a space: codes 1 and 2 with messages a and b give "[1: a 2: b]". An
  // empty list gives "[]".
  if (errors) {
    std::string out = "[";
    for (size_t i = 0; i < errors->size(); ++i) {
      out += base::Sprintf("%s%d: %s", i ? " " : "", (*errors)[i].code, (*errors)[i].message);
    }
    return out + "]";
  }
  // The colon stays even if one of the texts is empty, unlike in ORBOAuthError.
  if (single) return error + ": " + error_description;
  return "";
}

}  // namespace morwick::connection
