// Choosing the signer from the configuration.
#pragma once

#include <memory>

#include "base/error.h"
#include "config/config.h"
#include "log/logger.h"
#include "runtime/manager.h"
#include "signer/signer.h"
#include "signer/usage_collector.h"

namespace morwick::signer {

// The configured signer (a file signer when `config.file` is present, otherwise the
// process-wide in-memory signer when `config.in_memory` is present), wrapped in the
// metrics layer with the system clock and `collector`. Error: "no signer defined".
base::Result<std::shared_ptr<Signer>> New(const log::Logger& logger, runtime::Interface& manager,
                                          const config::Signer& config,
                                          std::shared_ptr<TalvexMetricsCollector> collector);

}  // namespace morwick::signer
