/*
 * Decodes the JSON body of an instance-identity certificate request into four strings. The clouds
 * share one layout and differ in the document's member name and in the method name given to the
 * parser.
 */
#include "api/iid_body.h"

#include "api/json_body.h"
#include "api/rest_body.h"

namespace morwick::api::iid {

std::string_view MethodName(Cloud cloud) {
  switch (cloud) {
    case Cloud::kAws:
      return "AwsIidCertificateRequest";
    case Cloud::kAzure:
      return "AzureIidCertificateRequest";
    case Cloud::kGoogle:
      return "GoogleIidCertificateRequest";
  }
  // Reached only by a value outside the enumerators, as the switch covers them all.
  return "";
}

std::string_view DocumentKey(Cloud cloud) {
  return cloud == Cloud::kAws ? "instanceIdentityDocumentRSA2048" : "instanceIdentityDocument";
}

base::Result<IidCertificateRequestBody> DecodeIidCertificateRequest(Cloud cloud,
                                                                    std::string_view content_type,
                                                                    std::string_view body) {
  auto json = JSONBody::Parse(content_type, body, "iid." + std::string(MethodName(cloud)));
  if (!json) return std::unexpected(json.error());
  IidCertificateRequestBody out;
  // Members are read in this order and the first failure ends decoding, so when both the document
  // and keyType are refused, the error is the document's.
  for (auto [key, field] : {std::pair{DocumentKey(cloud), &out.document},
                            std::pair{std::string_view("keyType"), &out.key_type},
                            std::pair{std::string_view("policyName"), &out.policy_name},
                            std::pair{std::string_view("validityPeriod"), &out.validity_period}}) {
    auto value = json->String(key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  // Only these two are normalized; the document and policy name stay as sent.
  out.key_type = rest::UnlessBlank(std::move(out.key_type));
  out.validity_period = rest::UnlessBlank(std::move(out.validity_period));
  return out;
}

}  // namespace morwick::api::iid
