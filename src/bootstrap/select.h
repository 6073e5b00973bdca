// Choosing the bootstrap that the configuration asks for, and counting its fetches.
#pragma once

#include <memory>

#include "base/error.h"
#include "bootstrap/bootstrap.h"
#include "bootstrap/client_interface.h"
#include "config/config.h"
#include "log/logger.h"
#include "runtime/manager.h"
#include "signer/signer.h"
#include "signer/usage_collector.h"

namespace morwick::bootstrap {

// The bootstrap of the first section present among selfSigned, file, kova and orb,
// wrapped so that every Fetch is counted in morwick_bootstrap_fetch{type, success}.
// This build keeps signing keys on a PKCS#11 module, so the two local sources are
// refused: "selfsigned bootstrap is not allowed for pkcs11 supported morwick",
// "file bootstrap is not allowed for pkcs11 supported morwick". No section:
// "no bootstrap providers defined". The kova bootstrap builds its own client; the orb
// bootstrap uses `client`. Errors of the control-plane bootstrap are returned unchanged.
base::Result<std::shared_ptr<Bootstrap>> New(
    const log::Logger& logger, const config::Bootstrap& config, runtime::Interface& manager,
    std::shared_ptr<signer::Signer> signer,
    std::shared_ptr<signer::TalvexMetricsCollector> collector,
    std::shared_ptr<ClientInterface> client);

// Counts every Fetch of `inner` with the label type = `bootstrap_type`.
std::shared_ptr<Bootstrap> WithFetchCounter(std::shared_ptr<Bootstrap> inner,
                                            std::string bootstrap_type);

}  // namespace morwick::bootstrap
