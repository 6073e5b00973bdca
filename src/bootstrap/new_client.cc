/*
 * Picks the control-plane client from the section that is set: kova is tested before orb, so a
 * configuration with both gets the Kova client, and one with neither gets an error that carries
 * its type.
 */
#include "bootstrap/new_client.h"

#include "base/format.h"
#include "bootstrap/kova_client.h"
#include "bootstrap/orb_client.h"
#include "process/version.h"
#include "transport/talvex_clients.h"

namespace morwick::bootstrap {

base::Result<std::shared_ptr<ClientInterface>> NewClient(const log::Logger& logger,
                                                         const config::Bootstrap& config,
                                                         const std::string& kubeconfig,
                                                         const std::string& connection_namespace) {
  if (config.kova) {
    // The Kova client takes only the NEB member of this set.
    auto clients = transport::NewTalvexClients(process::Info().UserAgent());
    if (!clients) return base::Fail(clients.error());
    return kova::NewClient(logger, clients->neb, *config.kova);
  }
  if (config.orb) return orb::NewClient(logger, *config.orb, kubeconfig, connection_namespace);
  return base::Fail("unexpected bootstrap type: %s", config.Type());
}

}  // namespace morwick::bootstrap
