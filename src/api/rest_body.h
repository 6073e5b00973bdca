// The request bodies of the REST certificate API, decoded from JSON.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "issuer/issuer.h"

namespace morwick::api::rest {

// A key-generation request ("CertificateRequest"): the policy name and the issuer's
// request, built with the blank rules of the API (blank key type, validity period,
// common name and single-valued subject attributes count as absent).
struct CertificateRequestBody {
  std::string policy_name;
  issuer::CertificateParamsRequest params;
};

// A CSR request ("CertificateSigningRequest").
struct CertificateSigningRequestBody {
  std::string policy_name;
  std::string request;          // PEM of the PKCS#10 request
  std::string validity_period;  // empty when absent or blank
};

// Errors are decoder refusals (api/json_body.h): 400 or 415 with their message.
base::Result<CertificateRequestBody> DecodeCertificateRequest(std::string_view content_type,
                                                              std::string_view body);
base::Result<CertificateSigningRequestBody> DecodeCertificateSigningRequest(
    std::string_view content_type, std::string_view body);

// Whether `text` is empty after trimming white space.
bool IsBlank(std::string_view text);
// `text` unchanged unless it is blank, then empty.
std::string UnlessBlank(std::string text);

}  // namespace morwick::api::rest
