/*
 * Turns a parsed JWT payload into typed fields. The typed readers share one lookup that folds a
 * missing member and a JSON null into the same null pointer, so both leave the output unset. The
 * first claim of the wrong type ends decoding, and the caller gets its error instead of a partly
 * filled result.
 */
#include "auth/registered_claims.h"

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace morwick::auth {
namespace {

using json = nlohmann::json;

// The pointer refers into `claims`, so it must not outlive that object.
const json* Claim(const json& claims, const char* name) {
  auto it = claims.find(name);
  return it == claims.end() || it->is_null() ? nullptr : &*it;
}

base::Status ReadString(const json& claims, const char* name, std::optional<std::string>& out) {
  if (const json* v = Claim(claims, name)) {
    if (!v->is_string()) return base::Fail("claim %q has the wrong type", name);
    out = v->get<std::string>();
  }
  return base::Ok();
}

base::Status ReadDate(const json& claims, const char* name, std::optional<double>& out) {
  if (const json* v = Claim(claims, name)) {
    // Integers and fractions both pass (1.5 stays 1.5), but a number in quotes is an error.
    if (!v->is_number()) return base::Fail("claim %q has the wrong type", name);
    out = v->get<double>();
  }
  return base::Ok();
}

}  // namespace

base::Result<RegisteredClaims> DecodeRegisteredClaims(const json& claims) {
  if (!claims.is_object()) return base::Fail("payload is not a JSON object");
  RegisteredClaims out;
  for (auto [name, field] :
       {std::pair{"iss", &out.issuer}, std::pair{"sub", &out.subject}, std::pair{"jti", &out.id}}) {
    if (auto ok = ReadString(claims, name, *field); !ok) return base::Fail(ok.error());
  }
  for (auto [name, field] : {std::pair{"exp", &out.expiry}, std::pair{"nbf", &out.not_before},
                             std::pair{"iat", &out.issued_at}}) {
    if (auto ok = ReadDate(claims, name, *field); !ok) return base::Fail(ok.error());
  }
  if (const json* aud = Claim(claims, "aud")) {
    // A single string becomes a list of one; an empty array leaves the audience empty, as an
    // absent claim does.
    if (aud->is_string()) {
      out.audience.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const json& a : *aud) {
        // A null element is an error here: only a null claim as a whole counts as absent.
        if (!a.is_string()) return base::Fail("claim %q has the wrong type", "aud");
        out.audience.push_back(a.get<std::string>());
      }
    } else {
      return base::Fail("claim %q has the wrong type", "aud");
    }
  }
  return out;
}

}  // namespace morwick::auth
