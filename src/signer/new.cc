/*
 * Turns the signer section of the configuration into one working signer. The chosen signer
 * registers with the manager under a "signer" logger, then is wrapped so that its calls are
 * counted.
 */
#include "signer/new.h"

#include "base/clock.h"
#include "base/format.h"
#include "signer/file_signer.h"
#include "signer/inmemory.h"
#include "signer/metrics.h"

namespace morwick::signer {

base::Result<std::shared_ptr<Signer>> New(const log::Logger& logger, runtime::Interface& manager,
                                          const config::Signer& config,
                                          std::shared_ptr<TalvexMetricsCollector> collector) {
  const log::Logger signer_logger = logger.WithName("signer");
  std::shared_ptr<Signer> inner;
  std::string type;
  // The file section wins: when both are present, in_memory is not looked at.
  if (config.file) {
    auto file = FileSigner::New(signer_logger, manager, *config.file);
    if (!file) return std::unexpected(file.error());
    inner = *file;
    type = "file";
  } else if (config.in_memory) {
    auto in_memory = ProcessInMemorySigner(signer_logger, manager);
    if (!in_memory) return std::unexpected(in_memory.error());
    inner = *in_memory;
    type = "inmemory";
  } else {
    return base::Fail("no signer defined");
  }
  // The wrapper is new on each call, even when the in-memory signer inside it is shared with an
  // earlier one.
  return std::make_shared<MetricsSigner>(base::SystemClock(), std::move(inner), std::move(type),
                                         std::move(collector));
}

}  // namespace morwick::signer
