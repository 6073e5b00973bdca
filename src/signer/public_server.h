// The public endpoint that serves the CA chain: GET /chain on a plain HTTP server.
#pragma once

#include <memory>

#include "base/error.h"
#include "log/logger.h"
#include "runtime/http.h"
#include "runtime/manager.h"
#include "runtime/server.h"
#include "signer/signer.h"

namespace morwick::signer {

// Answers {"certificates":[...]} with the PEM of the signer's chain from the
// certificate nearest the root to the signing certificate; 500 when the signer has no
// bundle or encoding fails, 503 when the bundle holds no certificate.
runtime::HttpResponse HandleTrustChainRequest(Signer& signer, const runtime::HttpRequest& request);

// Builds the public server on TCP `port`, adds it to `manager` with the readiness check
// "server/public_server" (ready once listening) and returns it.
base::Result<std::shared_ptr<runtime::Server>> NewPublicServer(const log::Logger& logger,
                                                               runtime::Interface& manager,
                                                               std::shared_ptr<Signer> signer,
                                                               int port);

}  // namespace morwick::signer
