#include "bootstrap/new_client.h"

#include "base/format.h"

namespace morwick::bootstrap {

base::Result<std::shared_ptr<ClientInterface>> NewClient(const log::Logger& logger,
                                                         const config::Bootstrap& config,
                                                         const std::string& kubeconfig,
                                                         const std::string& connection_namespace) {
  (void)logger, (void)kubeconfig, (void)connection_namespace;
  if (config.Mode() != "talvex") return base::Fail("unexpected bootstrap type: %s", config.Type());
  return base::Fail("the control-plane client for bootstrap %q is not available in this build",
                    config.Type());
}

}  // namespace morwick::bootstrap
