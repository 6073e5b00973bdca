// The failures of the connection handler, recognisable by kind through any wrapping.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace morwick::connection {

// A connection that will not work until its object changes (missing object, schema
// violations, a wrong number of secret values). Wraps the cause.
struct PermanentError {};
// A connection that may work when asked again. Wraps the cause.
struct PendingError {
  std::string phase;
};
// A reference from a namespace that the object does not allow.
struct CrossNamespaceNotAllowedError {
  std::string requestor_namespace;
  std::string namespace_;
  std::string name;
  std::vector<std::string> err_messages;
};

// "connection has failed permanently: %s"
base::Error NewPermanentError(const base::Error& err);
// "connection is not ready yet (%s): %s" (phase, error)
base::Error NewPendingError(std::string phase, const base::Error& err);
// "cross-namespace reference from namespace %q to TalvexConnection %q in namespace %q
// is not allowed: %s", the messages joined by "; " in square brackets when several.
base::Error NewCrossNamespaceNotAllowedError(CrossNamespaceNotAllowedError fields);

}  // namespace morwick::connection
