// Creating the control-plane client that a Talvex-mode bootstrap section names.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "bootstrap/client_interface.h"
#include "config/config.h"
#include "log/logger.h"

namespace morwick::bootstrap {

// The Kova client for a kova section, the ORB client for an orb section. `kubeconfig`
// and `connection_namespace` (from the command line) are for the ORB client's
// connection objects. Error: "unexpected bootstrap type: %s" for any other section.
base::Result<std::shared_ptr<ClientInterface>> NewClient(const log::Logger& logger,
                                                         const config::Bootstrap& config,
                                                         const std::string& kubeconfig,
                                                         const std::string& connection_namespace);

}  // namespace morwick::bootstrap
