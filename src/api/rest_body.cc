/*
 * Decodes the JSON bodies of two REST requests into typed records. Both decoders parse the body
 * and then read its members one after the other, returning the first error, so a record is handed
 * out only when the members read have the right types. Blank text becomes empty for optional
 * values such as the validity period, while the policy name and the signing request keep their
 * text as sent.
 */
#include "api/rest_body.h"

#include <algorithm>

#include "api/json_body.h"

namespace morwick::api::rest {
namespace {

// A one-element list of `text` unless it is blank.
std::vector<std::string> SingleValue(std::string text) {
  // Blank text gives an empty list and not a list holding one blank string.
  if (IsBlank(text)) return {};
  return {std::move(text)};
}

// Stores the value of a result in the target, or returns its error from the enclosing function,
// which therefore has to return a base::Result. The loop makes the macro behave as one statement.
#define MORWICK_ASSIGN(target, expr)                     \
  do {                                                   \
    auto value_ = (expr);                                \
    if (!value_) return std::unexpected(value_.error()); \
    target = std::move(*value_);                         \
  } while (false)

}  // namespace

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// Only wholly blank text is dropped; " DE " keeps its spaces.
std::string UnlessBlank(std::string text) { return IsBlank(text) ? std::string() : text; }

base::Result<CertificateRequestBody> DecodeCertificateRequest(std::string_view content_type,
                                                              std::string_view body) {
  auto json = JSONBody::Parse(content_type, body, "rest.CertificateRequest");
  if (!json) return std::unexpected(json.error());
  CertificateRequestBody out;
  issuer::CertificateParamsRequest& params = out.params;
  MORWICK_ASSIGN(out.policy_name, json->String("policyName"));
  std::string text;
  MORWICK_ASSIGN(text, json->String("keyType"));
  params.private_key_type = UnlessBlank(std::move(text));
  MORWICK_ASSIGN(text, json->String("validityPeriod"));
  params.validity_period = UnlessBlank(std::move(text));

  bool present = false;
  // Has to precede the member reads, which would take the members of {"subject":"x"} as absent and
  // yield an empty subject. Object refuses that body with expected=rest.Subject, got=string,
  // offset=14.
  MORWICK_ASSIGN(present, json->Object("subject", "rest.Subject"));
  if (present) {
    MORWICK_ASSIGN(text, json->String("subject.commonName"));
    params.subject.common_name = UnlessBlank(std::move(text));
    MORWICK_ASSIGN(text, json->String("subject.country"));
    params.subject.country = SingleValue(std::move(text));
    MORWICK_ASSIGN(text, json->String("subject.state"));
    params.subject.state = SingleValue(std::move(text));
    MORWICK_ASSIGN(text, json->String("subject.locality"));
    params.subject.locality = SingleValue(std::move(text));
    MORWICK_ASSIGN(text, json->String("subject.organization"));
    params.subject.organization = SingleValue(std::move(text));
    // Unlike the attributes above, the elements are not tested for blanks, so a null or empty unit
    // stays in the list as an empty string.
    MORWICK_ASSIGN(params.subject.organizational_unit, json->StringList("subject.orgUnits"));
  }
  MORWICK_ASSIGN(present, json->Object("altNames", "rest.AltNames"));
  if (present) {
    MORWICK_ASSIGN(params.alt_names.dns_names, json->StringList("altNames.dnsNames"));
    MORWICK_ASSIGN(params.alt_names.email_addresses, json->StringList("altNames.emailAddresses"));
    MORWICK_ASSIGN(params.alt_names.ip_addresses, json->StringList("altNames.ipAddresses"));
    MORWICK_ASSIGN(params.alt_names.uris, json->StringList("altNames.uris"));
  }
  return out;
}

base::Result<CertificateSigningRequestBody> DecodeCertificateSigningRequest(
    std::string_view content_type, std::string_view body) {
  auto json = JSONBody::Parse(content_type, body, "rest.CertificateSigningRequest");
  if (!json) return std::unexpected(json.error());
  CertificateSigningRequestBody out;
  MORWICK_ASSIGN(out.policy_name, json->String("policyName"));
  MORWICK_ASSIGN(out.request, json->String("request"));
  std::string text;
  MORWICK_ASSIGN(text, json->String("validityPeriod"));
  out.validity_period = UnlessBlank(std::move(text));
  return out;
}

}  // namespace morwick::api::rest
