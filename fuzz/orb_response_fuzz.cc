// Parses arbitrary bytes as answers of the ORB platform: the certificate API records,
// the zone's server policy (then turned into request defaults and patterns, which a
// request is checked against), object and credential answers, the token answers and
// their error forms; and as the YAML configuration document a credential holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "config/ca_issuer_configuration.h"
#include "connection/secret_source_wire.h"
#include "orb/connector.h"
#include "orb/connector_wire.h"
#include "orb/zone.h"
#include "transport/json_exchange.h"

namespace {

using namespace morwick;

template <class T>
void Parse(const runtime::ClientResponse& response) {
  auto result = transport::ParseResponse<T>(response, transport::JSONSuccess<T>(),
                                            transport::JSONError<connection::ORBOAuthError>());
  if (!result) (void)result.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runtime::ClientResponse response;
  response.body.assign(reinterpret_cast<const char*>(data), size);
  for (int status : {200, 400}) {
    response.status = status;
    Parse<orb::ORBIdentitiesResponse>(response);
    Parse<orb::ORBDNResponse>(response);
    Parse<orb::ORBRetrieveResponse>(response);
    Parse<orb::ORBDnToGuidResponse>(response);
    Parse<orb::ORBCredentialResponse>(response);
    Parse<connection::ORBOAuthResponse>(response);
  }
  response.status = 200;
  if (auto zone = transport::JSONSuccess<orb::ORBZonePolicyResponse>()(response)) {
    orb::ZoneConfiguration config = orb::ToZoneConfig(zone->policy);
    if (auto policy = orb::ToPolicy(zone->policy)) {
      orb::ZoneRequest request;
      request.subject.common_name = "a.example.com";
      request.dns_names = {"a.example.com"};
      orb::UpdateCertificateRequest(config, request);
      MORWICK_FUZZ_CHECK(request.signature_algorithm != 0);
      (void)orb::ValidateCertificateRequest(*policy, request);
    }
  }
  (void)orb::CertificateBlocks(response.body);
  if (auto document = config::remote::DecodeCAIssuerConfigurationYAMLStrict(response.body)) {
    MORWICK_FUZZ_CHECK(config::remote::EncodeCAIssuerConfiguration(*document).has_value());
  }
  return 0;
}
