// The connection handler: serves references to TalvexConnection objects. It watches
// the objects through a cache, checks that the referring namespace may use an object,
// turns the object into authenticated connection details (running its chain of
// cluster steps), tests them by signing in, keeps them until they expire or the
// object changes, records the outcome as the "<operator>Ready" condition in the
// object's status, and exports every object's conditions as a metric.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "connection/secret_source.h"
#include "connection/talvex_connection.h"
#include "kube/rest_config.h"
#include "log/logger.h"
#include "runtime/runnable.h"
#include "transport/talvex_clients.h"

namespace morwick::connection {

// The Kova API, used by neb and kova connections that name no url.
inline constexpr std::string_view kDefaultKovaURL = "https://api.kova.talvex.cloud";

struct ConnectionHandlerOptions {
  std::string user_agent;
  std::string field_owner;        // the field manager of status writes
  std::string operator_id;        // "Morwick": the condition type is this plus "Ready"
  std::string default_client_id;  // OAuth client ID of orbOAuth steps that name none
  kube::RestConfig config;        // how to reach the API server (impersonation included)
  // Roots of the HTTP clients (TLS 1.2 at least); none: the system store.
  transport::TalvexClientsOptions clients;
  log::Logger logger;
  const base::Clock* clock = &base::SystemClock();
};

struct ConnectionResult {
  std::shared_ptr<TalvexAuthenticatedClient> client;
  SecretSourceTalvexConnectionDetails details;
};

// Thread safety: safe for concurrent use.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;

  // The watch cache (connection objects and namespaces in every namespace). It must
  // be running for Get to succeed. Start it once.
  virtual std::shared_ptr<runtime::Runnable> CacheRunnable() = 0;

  // An authenticated client and its details for the object `ns`/`name`, used from
  // `requestor_namespace` with `scope`. Errors: "TalvexConnection cache did not sync";
  // the cache's read error; CrossNamespaceNotAllowedError; PermanentError or
  // PendingError (connection_errors.h) from resolving the object; the client's error.
  virtual base::Result<ConnectionResult> Get(const base::Context& ctx,
                                             const std::string& requestor_namespace,
                                             const Scope& scope, const std::string& ns,
                                             const std::string& name) = 0;
};

// Creates the handler and adds its status collector ("talvexconnection_status") to
// the process-wide metrics for as long as the handler lives.
base::Result<std::shared_ptr<ConnectionHandler>> NewConnectionHandler(
    ConnectionHandlerOptions options);

}  // namespace morwick::connection
