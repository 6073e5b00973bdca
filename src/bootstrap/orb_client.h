// The client of the on-premises platform ORB: the remote configuration document is a
// Generic Credential object whose value is the document in YAML; intermediates are
// requested as certificates in an ORB policy folder. ORB has no usage reporting and no
// inactive-issuer list.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "bootstrap/client_interface.h"
#include "config/config.h"
#include "connection/talvex_connection.h"
#include "log/logger.h"
#include "runtime/runnable.h"
#include "transport/talvex_clients.h"

namespace morwick::bootstrap::orb {

// The OAuth scope and the default OAuth client ID of the inline connection.
inline constexpr std::string_view kScope = "certificate:manage;security:manage";
inline constexpr std::string_view kDefaultClientID = "morwick";

// How the client reaches ORB: a function that yields an authenticated client for a
// context, and the runnable that runs beside it for the life of the process.
struct Connection {
  std::function<base::Result<std::shared_ptr<connection::TalvexAuthenticatedClient>>(
      const base::Context&)>
      client;
  std::shared_ptr<runtime::Runnable> runnable;
};

// The inline connection: every call builds the HTTP clients, runs the access-token
// chain and authenticates anew. `options` sets the trusted roots of the clients (none:
// the system store, which honours SSL_CERT_FILE).
Connection NewInlineConnection(const log::Logger& logger,
                               const config::BootstrapConnectionInline& section,
                               std::string user_agent,
                               transport::TalvexClientsOptions options = {});

// The reference connection: a connection handler over the Kubernetes client
// configuration (the kubeconfig at `kubeconfig`, else the pod's), impersonating
// system:serviceaccount:<ns>:talvex-connection, where <ns> is `connection_namespace`
// or else the requestor namespace (the configuration's). The runnable is the
// handler's cache; the client function resolves the referenced object for the
// requestor namespace. Errors: "loading kubeconfig: %s", "while detecting requestor
// namespace: %s", "newconnectionhandler: %s"; the client function's "in
// connectionhandler.Get: %s".
base::Result<Connection> NewReferenceConnection(
    const log::Logger& logger, const config::BootstrapConnectionReference& reference,
    const std::string& kubeconfig, const std::string& connection_namespace, std::string user_agent,
    transport::TalvexClientsOptions options = {});

// Builds the client from the `orb` section, with an inline or a reference connection.
base::Result<std::shared_ptr<ClientInterface>> NewClient(
    const log::Logger& logger, const config::BootstrapORB& section, const std::string& kubeconfig,
    const std::string& connection_namespace, transport::TalvexClientsOptions options = {});

// The client over a given connection. The result is also a runtime::Runnable whose
// Start runs the connection's runnable.
std::shared_ptr<ClientInterface> NewClientWithConnection(const log::Logger& logger,
                                                         const config::BootstrapORB& section,
                                                         Connection connection);

}  // namespace morwick::bootstrap::orb
