// Controllers: a reconcile function fed by an informer through a work queue,
// run by one worker.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "kube/informer.h"
#include "kube/resource.h"
#include "kube/watch_metrics.h"
#include "kube/work_queue.h"
#include "log/logger.h"

namespace morwick::kube {

// The object to reconcile.
struct Request {
  std::string ns;  // empty for cluster-scoped objects
  std::string name;

  std::string Key() const { return ns.empty() ? name : ns + "/" + name; }
  static Request FromKey(const std::string& key);
};

// What to do after a successful reconcile: nothing, requeue with back-off, or
// requeue after a delay.
struct ReconcileResult {
  bool requeue = false;
  base::Duration requeue_after{0};
};

// Thread safety: a controller calls its reconciler from one worker at a time.
class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // An error makes the framework retry the key with back-off.
  virtual base::Result<ReconcileResult> Reconcile(const base::Context& ctx,
                                                  const Request& request) = 0;
};

// The reconcile identifier (a random UUID) of the reconcile running under `ctx`,
// or nullptr outside reconciles. Outgoing calls may send it as a trace header.
const std::string* ReconcileIDFromContext(const base::Context& ctx);

// Runs one reconciler over the keys of one informer.
// Thread safety: Run is called once.
class Controller {
 public:
  Controller(std::string name, std::shared_ptr<Informer> informer,
             std::shared_ptr<Reconciler> reconciler, log::Logger logger,
             const FrameworkMetrics* metrics);

  const std::string& name() const { return name_; }
  const std::shared_ptr<Informer>& informer() const { return informer_; }
  // Queues a key (called by the informer's handler).
  void Enqueue(const std::string& key);
  // Works on queued keys until `ctx` ends. REQUIRES: the informer has synced.
  void Run(const base::Context& ctx);

 private:
  void ProcessOne(const base::Context& ctx, const std::string& key);

  const std::string name_;
  const std::shared_ptr<Informer> informer_;
  const std::shared_ptr<Reconciler> reconciler_;
  const log::Logger logger_;
  const FrameworkMetrics* metrics_;
  WorkQueue queue_;
};

}  // namespace morwick::kube
