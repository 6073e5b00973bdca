// The readiness checks as metrics: morwick_readyz_check{name, state} is 1 for the state
// each check is in now (ok, degraded or failed) and 0 for the other two, so that alerts
// see a failing or degraded check without probing /readyz.
#pragma once

#include <prometheus/collectable.h>

#include <memory>

#include "runtime/readyz.h"

namespace morwick::runtime {

// A collector that runs the checks of `readyz` at every gather. Add it with
// AddCollector and keep it as long as `readyz` serves.
// Thread safety: safe for concurrent use (the checks are).
std::shared_ptr<prometheus::Collectable> NewReadyzCollector(std::shared_ptr<const Readyz> readyz);

}  // namespace morwick::runtime
