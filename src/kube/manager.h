// The controller manager ("the framework"): shared informers, controllers with
// one worker each, leader election by Lease, and the event recorders.
#pragma once

#include <prometheus/registry.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kube/client.h"
#include "kube/controller.h"
#include "kube/event_recorder.h"
#include "kube/informer.h"
#include "kube/leader_election.h"
#include "kube/rest_config.h"
#include "kube/watch_metrics.h"
#include "log/logger.h"

namespace morwick::kube {

struct ManagerOptions {
  log::Logger logger;
  // Leader election; when off, controllers start at once.
  bool leader_election = false;
  std::string leader_election_id;         // the Lease's name
  std::string leader_election_namespace;  // the Lease's namespace
  bool leader_election_release_on_cancel = false;
  std::string identity;  // empty: NewIdentity()
  // Lease 15 s, renew deadline 10 s, retry 2 s unless changed (tests shorten them).
  base::Duration lease_duration = std::chrono::seconds(15);
  base::Duration renew_deadline = std::chrono::seconds(10);
  base::Duration retry_period = std::chrono::seconds(2);
  // Where the framework's metrics go (may be null), with the name prefix.
  prometheus::Registry* metrics_registry = nullptr;
  std::string metrics_prefix = "morwick";
};

struct ControllerOptions {
  std::string name;
  Resource resource;
  std::shared_ptr<Reconciler> reconciler;
  // Allows a name that another controller of this process already used.
  bool skip_name_validation = false;
};

// Thread safety: safe for concurrent use; Start is called once.
class Manager {
 public:
  // `client` serves the informers, leader election and reconcilers; `event_client`
  // (its own rate limit) writes the events.
  Manager(std::shared_ptr<Client> client, std::shared_ptr<Client> event_client,
          ManagerOptions options);

  // A manager with two clients for `config`.
  static base::Result<std::shared_ptr<Manager>> New(const RestConfig& config,
                                                    ManagerOptions options);

  const std::shared_ptr<Client>& client() const { return client_; }
  // The shared informer of `resource`, created on first use.
  std::shared_ptr<Informer> GetInformer(const Resource& resource);
  std::shared_ptr<EventRecorder> GetEventRecorder(const std::string& component);

  // Adds a controller: its informer's changes queue keys for its reconciler.
  // Fails once started, and for a repeated name unless skip_name_validation.
  base::Status AddController(const ControllerOptions& options);

  // Runs until `ctx` ends (success) or leadership is lost (an error): competes
  // for the lease when leader election is on, then starts the informers, waits
  // for their caches and runs the controllers; on stop, stops the controllers
  // and releases the lease when configured.
  base::Status Start(const base::Context& ctx);

 private:
  void RunControllers(const base::Context& ctx);

  const std::shared_ptr<Client> client_;
  const ManagerOptions options_;
  const std::optional<FrameworkMetrics> metrics_;
  const std::string identity_;
  const std::shared_ptr<EventSink> event_sink_;
  std::mutex mu_;
  bool started_ = false;
  std::map<std::string, std::shared_ptr<Informer>> informers_;
  std::vector<std::shared_ptr<Controller>> controllers_;
};

// Controller names used in this process, for the uniqueness check.
// Thread safety: safe for concurrent use.
bool ClaimControllerName(const std::string& name);

}  // namespace morwick::kube
