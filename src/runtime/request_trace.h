// Identifiers that a request context carries so that outgoing calls can be traced
// back to what caused them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"

namespace morwick::runtime {

// Ordered key/value pairs sent with outgoing control-plane requests.
using TraceIDPairs = std::vector<std::pair<std::string, std::string>>;
inline const base::ContextKey<TraceIDPairs> kTraceIDPairsKey{"traceIDPairs"};

// The identifier of the reconcile run of a Kubernetes controller.
inline const base::ContextKey<std::string> kReconcileIDKey{"reconcileID"};

}  // namespace morwick::runtime
