// The request bodies of the instance-identity REST API, decoded from JSON.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace morwick::api::iid {

enum class Cloud { kAws, kAzure, kGoogle };

// "AwsIidCertificateRequest", "AzureIidCertificateRequest", "GoogleIidCertificateRequest":
// the body's name and the requests' metrics label.
std::string_view MethodName(Cloud cloud);
// The member that holds the identity document: "instanceIdentityDocumentRSA2048" for
// AWS, "instanceIdentityDocument" for Azure and Google.
std::string_view DocumentKey(Cloud cloud);

struct IidCertificateRequestBody {
  // The identity document; a credential, never logged.
  std::string document;
  std::string key_type;  // empty when absent or blank
  std::string policy_name;
  std::string validity_period;  // empty when absent or blank
};

// Errors are decoder refusals (api/json_body.h): 400 or 415 with their message.
base::Result<IidCertificateRequestBody> DecodeIidCertificateRequest(Cloud cloud,
                                                                    std::string_view content_type,
                                                                    std::string_view body);

}  // namespace morwick::api::iid
