/*
 * Wires informers, controllers, leader election and event writing into one runnable unit.
 * AddController hooks a controller's queue to the shared informer of its resource. Start then runs
 * the event sink on its own thread and calls RunControllers, directly or as the elected leader,
 * which gives one thread to each informer and controller registered by then. The mutex mu_ guards
 * the informer map, the controller list and the started flag, and is released before any thread
 * starts. Controllers have to be added before Start.
 */
#include "kube/manager.h"

#include <unistd.h>

#include <set>
#include <thread>

#include "base/format.h"

namespace morwick::kube {
namespace {

// gethostname gets one byte less than the zeroed buffer holds, so even a truncated name stays
// terminated. A failed call yields an empty name.
std::string HostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

}  // namespace

// insert returns false for a name already present, so the check and the claim are one step under
// the lock. Names are not removed again, so a claim outlasts the manager that made it.
bool ClaimControllerName(const std::string& name) {
  static std::mutex mu;
  static std::set<std::string> names;
  std::lock_guard lock(mu);
  return names.insert(name).second;
}

// Members initialise in declaration order, so options_ is filled before metrics_, identity_ and
// event_sink_ read it. They must read the member, because the parameter has been moved from.
Manager::Manager(std::shared_ptr<Client> client, std::shared_ptr<Client> event_client,
                 ManagerOptions options)
    : client_(std::move(client)),
      options_(std::move(options)),
      metrics_(options_.metrics_registry == nullptr
                   ? std::nullopt
                   : std::optional<FrameworkMetrics>(FrameworkMetrics::Register(
                         *options_.metrics_registry, options_.metrics_prefix))),
      identity_(options_.identity.empty() ? NewIdentity() : options_.identity),
      event_sink_(std::make_shared<EventSink>(std::move(event_client),
                                              options_.logger.WithName("events"))) {}

base::Result<std::shared_ptr<Manager>> Manager::New(const RestConfig& config,
                                                    ManagerOptions options) {
  base::Result<std::shared_ptr<Client>> client = Client::New(config);
  if (!client) return std::unexpected(client.error());
  base::Result<std::shared_ptr<Client>> events = Client::New(config);
  if (!events) return std::unexpected(events.error());
  return std::make_shared<Manager>(std::move(*client), std::move(*events), std::move(options));
}

std::shared_ptr<Informer> Manager::GetInformer(const Resource& resource) {
  std::lock_guard lock(mu_);
  // operator[] inserts an empty pointer for a new resource, and the reference lets the block below
  // fill that map slot in place.
  std::shared_ptr<Informer>& informer = informers_[resource.String()];
  if (!informer) {
    informer = std::make_shared<Informer>(client_, resource, options_.logger.WithName("informer"),
                                          metrics_ ? &*metrics_ : nullptr);
  }
  return informer;
}

std::shared_ptr<EventRecorder> Manager::GetEventRecorder(const std::string& component) {
  return std::make_shared<EventRecorder>(event_sink_, component, HostName());
}

base::Status Manager::AddController(const ControllerOptions& options) {
  if (options.name.empty() || !options.reconciler)
    return base::Fail("a controller needs a name and a reconciler");
  {
    // The lock ends with this block because GetInformer takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    if (started_)
      return base::Fail("unable to add controller %q: the manager is already started",
                        options.name);
  }
  // With skip_name_validation the claim is not even attempted, so the name is not recorded by this
  // call.
  if (!options.skip_name_validation && !ClaimControllerName(options.name)) {
    return base::Fail("controller with name %s already exists. Controller names must be unique",
                      options.name);
  }
  std::shared_ptr<Informer> informer = GetInformer(options.resource);
  auto controller = std::make_shared<Controller>(options.name, informer, options.reconciler,
                                                 options_.logger, metrics_ ? &*metrics_ : nullptr);
  std::weak_ptr<Controller> weak = controller;
  // The weak pointer keeps the handler from prolonging the controller's life; once the controller
  // is gone, changes are dropped.
  informer->AddHandler([weak](const std::string& key) {
    if (auto c = weak.lock()) c->Enqueue(key);
  });
  std::lock_guard lock(mu_);
  controllers_.push_back(std::move(controller));
  return base::Ok();
}

void Manager::RunControllers(const base::Context& ctx) {
  std::vector<std::shared_ptr<Informer>> informers;
  std::vector<std::shared_ptr<Controller>> controllers;
  {
    // An informer first requested after this copy is not started by this call.
    std::lock_guard lock(mu_);
    for (auto& [name, informer] : informers_) informers.push_back(informer);
    controllers = controllers_;
  }
  std::vector<std::thread> threads;
  for (auto& informer : informers) threads.emplace_back([informer, ctx] { informer->Run(ctx); });
  for (auto& controller : controllers) {
    threads.emplace_back([controller, ctx, logger = options_.logger] {
      // When the wait fails, the thread ends without running the controller, so nothing is
      // reconciled from an unsynced cache.
      if (!controller->informer()->WaitForSync(ctx)) return;
      logger.Info("Starting Controller", "controller", controller->name());
      controller->Run(ctx);
    });
  }
  for (std::thread& t : threads) t.join();
}

base::Status Manager::Start(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (started_) return base::Fail("manager already started");
    // The flag is not reset, so a manager that has stopped cannot be started again.
    started_ = true;
  }
  // Detached from the cancellation of ctx, so events recorded while the controllers wind down can
  // still be written.
  auto [events_ctx, stop_events] = base::WithCancel(base::WithoutCancel(ctx));
  std::thread events([sink = event_sink_, events_ctx = events_ctx] { sink->Run(events_ctx); });
  base::Status status = base::Ok();
  if (options_.leader_election) {
    LeaderElectionConfig config;
    config.lease_namespace = options_.leader_election_namespace;
    config.lease_name = options_.leader_election_id;
    config.identity = identity_;
    config.lease_duration = options_.lease_duration;
    config.renew_deadline = options_.renew_deadline;
    config.retry_period = options_.retry_period;
    config.release_on_cancel = options_.leader_election_release_on_cancel;
    LeaderElector elector(client_, config, options_.logger.WithName("leaderelection"),
                          metrics_ ? &*metrics_ : nullptr);
    // The controllers run on lead_ctx, not ctx, so they can be stopped when leadership ends while
    // ctx is still live.
    status = elector.Run(ctx, [this](const base::Context& lead_ctx) { RunControllers(lead_ctx); });
  } else {
    RunControllers(ctx);
  }
  // The sink is stopped only after the controllers have returned. The join must follow, since
  // destroying a joinable thread terminates the process.
  stop_events();
  events.join();
  options_.logger.Info("Stopped controller manager");
  return status;
}

}  // namespace morwick::kube
