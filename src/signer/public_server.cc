/*
 * Serves the signer's certificate chain as JSON over HTTP. Each request asks the signer for its
 * current bundle, so a newly stored chain shows up without a restart.
 */
#include "signer/public_server.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <vector>

#include "pki/encode.h"
#include "runtime/http_server.h"
#include "runtime/router.h"

namespace morwick::signer {

runtime::HttpResponse HandleTrustChainRequest(Signer& signer, const runtime::HttpRequest& request) {
  auto bundle = signer.Get(request.context);
  if (!bundle) {
    return runtime::TextError(500, "failed obtaining trust chain: " + bundle.error().message());
  }
  const std::vector<pki::Certificate>& certificates = (*bundle)->certificate;
  if (certificates.empty()) return runtime::TextError(503, "trust chain not available");
  std::vector<std::string> pems;
  // The bundle lists the signing certificate first, so walking backwards puts the one nearest the
  // root first: [signing, intermediate] is answered as [intermediate, signing].
  for (auto it = certificates.rbegin(); it != certificates.rend(); ++it) {
    // One unusable certificate fails the whole request, because a chain with a gap would not
    // verify for clients.
    if (!*it || it->Raw().empty()) {
      return runtime::TextError(500,
                                "failed encoding trust chain into PEM: certificate has no DER bytes");
    }
    pems.push_back(pki::EncodeX509(*it));
  }
  runtime::HttpResponse response;
  // dump() throws on text that is not valid UTF-8; catching it here turns that into a 500 answer.
  try {
    response.body = nlohmann::json{{"certificates", pems}}.dump();
  } catch (const std::exception& e) {
    return runtime::TextError(500, std::string("failed encoding trust chain into PEM: ") + e.what());
  }
  return response;
}

base::Result<std::shared_ptr<runtime::Server>> NewPublicServer(const log::Logger& logger,
                                                               runtime::Interface& manager,
                                                               std::shared_ptr<Signer> signer,
                                                               int port) {
  const log::Logger server_logger = logger.WithName("public server").WithValues("path", "/");
  auto server = runtime::ServeHTTPoverTCP(
      server_logger,
      runtime::ExactRouter({{"/chain", [signer](const runtime::HttpRequest& request) {
                               return HandleTrustChainRequest(*signer, request);
                             }}}),
      port);
  if (auto added = manager.Add(server); !added) return std::unexpected(added.error());
  auto checked = manager.AddReadyzCheck(
      "server/public_server", [server](const runtime::HttpRequest&) { return server->Ready(); });
  if (!checked) return std::unexpected(checked.error());
  return server;
}

}  // namespace morwick::signer
