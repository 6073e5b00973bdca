// The client of the Kova control plane: a service account authenticating with a signed
// assertion exchanged for bearer access tokens, and the six endpoints of the
// control-plane contract.
#pragma once

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "bootstrap/client_interface.h"
#include "config/config.h"
#include "connection/connection_handler.h"
#include "log/logger.h"
#include "transport/http_client.h"

namespace morwick::bootstrap::kova {

// The production API, used when the `kova` section sets no `url`; its host also makes
// the audience of every assertion.
inline constexpr std::string_view kDefaultBaseURL = connection::kDefaultKovaURL;

inline constexpr std::string_view kTokenPath = "/v1/oauth/token/serviceaccount";
inline constexpr std::string_view kConfigurationPath = "/v1/distributedissuers/configurations/sa";
inline constexpr std::string_view kIntermediateCertificatesPath =
    "/v1/distributedissuers/intermediatecertificates";
inline constexpr std::string_view kInactiveIssuersPath =
    "/v1/distributedissuers/configurations/sa/pkcs11inactiveissuers";
inline constexpr std::string_view kIssuersCleanupPath =
    "/v1/distributedissuers/configurations/sa/pkcs11issuerscleanup";

// Builds the client from the `kova` bootstrap section: reads the service-account key
// from `auth.privateKeyFile` and chooses the assertion's algorithm from it. `http` is
// the NEB client of the connection library; `clock` (which must outlive the client)
// stamps assertions and token expiry.
base::Result<std::shared_ptr<ClientInterface>> NewClient(
    const log::Logger& logger, std::shared_ptr<transport::HttpClient> http,
    const config::BootstrapKova& section, const base::Clock& clock = base::SystemClock());

}  // namespace morwick::bootstrap::kova
