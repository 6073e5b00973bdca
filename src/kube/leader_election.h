// Leader election by a coordination.k8s.io/v1 Lease: only the holder of the
// lease runs the controllers.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "kube/client.h"
#include "kube/watch_metrics.h"
#include "log/logger.h"

namespace morwick::kube {

struct LeaderElectionConfig {
  std::string lease_namespace;
  std::string lease_name;
  std::string identity;  // this replica; see NewIdentity
  // A lease not renewed for this long may be taken over by another replica.
  base::Duration lease_duration = std::chrono::seconds(15);
  // The leader gives up when it could not renew for this long.
  base::Duration renew_deadline = std::chrono::seconds(10);
  // Interval of acquisition and renewal attempts.
  base::Duration retry_period = std::chrono::seconds(2);
  // On stop, the leader empties the lease so that another replica takes over at once.
  bool release_on_cancel = true;
};

// The host name followed by "_" and a random suffix.
std::string NewIdentity();

// Thread safety: Run is called once; the elector keeps its state to itself.
class LeaderElector {
 public:
  LeaderElector(std::shared_ptr<Client> client, LeaderElectionConfig config, log::Logger logger,
                const FrameworkMetrics* metrics, const base::Clock& clock = base::SystemClock());

  // Competes for the lease until it is acquired, then runs `lead` with a context
  // that ends when leadership is lost or `ctx` ends, renewing the lease meanwhile.
  // Returns success after `ctx` ended (releasing the lease when configured) and
  // "leader election lost" when renewal failed for the renew deadline.
  base::Status Run(const base::Context& ctx, const std::function<void(const base::Context&)>& lead);

 private:
  // One attempt to acquire or renew; true when this replica holds the lease.
  bool TryAcquireOrRenew(const base::Context& ctx);
  void Release();
  void SetLeader(bool leader);

  const std::shared_ptr<Client> client_;
  const LeaderElectionConfig config_;
  const log::Logger logger_;
  const FrameworkMetrics* metrics_;
  const base::Clock& clock_;
  // The last lease record seen and when it was first seen (by this replica's clock).
  nlohmann::json observed_spec_;
  nlohmann::json observed_lease_;
  std::chrono::steady_clock::time_point observed_at_;
};

}  // namespace morwick::kube
