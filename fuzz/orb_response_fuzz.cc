// Parses arbitrary bytes as answers of the ORB platform: the certificate API records,
// the zone's server policy (then turned into request defaults and patterns, which a
// request is checked against), object and credential answers, the token answers and
// their error forms; and as the YAML configuration document a credential holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "config/ca_issuer_configuration.h"
#include "connection/json_exchange.h"
#include "connection/orb_connector.h"
#include "connection/orb_connector_wire.h"
#include "connection/orb_zone.h"
#include "connection/secret_source_wire.h"

namespace {

using namespace morwick;

template <class T>
void Parse(const runtime::ClientResponse& response) {
  auto result = connection::ParseResponse<T>(response, connection::JSONSuccess<T>(),
                                             connection::JSONError<connection::ORBOAuthError>());
  if (!result) (void)result.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runtime::ClientResponse response;
  response.body.assign(reinterpret_cast<const char*>(data), size);
  for (int status : {200, 400}) {
    response.status = status;
    Parse<connection::ORBIdentitiesResponse>(response);
    Parse<connection::ORBDNResponse>(response);
    Parse<connection::ORBRetrieveResponse>(response);
    Parse<connection::ORBDnToGuidResponse>(response);
    Parse<connection::ORBCredentialResponse>(response);
    Parse<connection::ORBOAuthResponse>(response);
  }
  response.status = 200;
  if (auto zone = connection::JSONSuccess<connection::ORBZonePolicyResponse>()(response)) {
    connection::ZoneConfiguration config = connection::ToZoneConfig(zone->policy);
    if (auto policy = connection::ToPolicy(zone->policy)) {
      connection::ZoneRequest request;
      request.subject.common_name = "a.example.com";
      request.dns_names = {"a.example.com"};
      connection::UpdateCertificateRequest(config, request);
      MORWICK_FUZZ_CHECK(request.signature_algorithm != 0);
      (void)connection::ValidateCertificateRequest(*policy, request);
    }
  }
  (void)connection::CertificateBlocks(response.body);
  if (auto document = config::remote::DecodeCAIssuerConfigurationYAMLStrict(response.body)) {
    MORWICK_FUZZ_CHECK(config::remote::EncodeCAIssuerConfiguration(*document).has_value());
  }
  return 0;
}
