/*
 * Feeds a reconciler from a queue of object keys and turns each outcome into the key's next step.
 * Enqueue puts keys in from the informer's side; Run takes them out one by one, hands each to
 * ProcessOne and reports it done afterwards. ProcessOne gives every reconcile its own context and
 * logger, then retries, delays or forgets the key.
 */
#include "kube/controller.h"

#include <exception>

#include "base/uuid.h"
#include "log/global.h"

namespace morwick::kube {
namespace {

const base::ContextKey<std::string> kReconcileIDKey{"reconcileID"};

}  // namespace

// Splits at the first slash, the inverse of Key(): "web/app" gives ns "web" and name "app", while
// "app" gives an empty ns.
Request Request::FromKey(const std::string& key) {
  const size_t slash = key.find('/');
  if (slash == std::string::npos) return {"", key};
  return {key.substr(0, slash), key.substr(slash + 1)};
}

const std::string* ReconcileIDFromContext(const base::Context& ctx) {
  return ctx.Value(kReconcileIDKey);
}

// The logger reads name_, not the moved-from parameter; this relies on name_ being declared before
// logger_.
Controller::Controller(std::string name, std::shared_ptr<Informer> informer,
                       std::shared_ptr<Reconciler> reconciler, log::Logger logger,
                       const FrameworkMetrics* metrics)
    : name_(std::move(name)),
      informer_(std::move(informer)),
      reconciler_(std::move(reconciler)),
      logger_(logger.WithValues("controller", name_)),
      metrics_(metrics) {}

void Controller::Enqueue(const std::string& key) {
  queue_.Add(key);
  if (metrics_ != nullptr) metrics_->queue_depth->Add({{"controller", name_}}).Set(queue_.Len());
}

void Controller::Run(const base::Context& ctx) {
  logger_.Info("Starting workers", "worker count", 1);
  while (std::optional<std::string> key = queue_.Get(ctx)) {
    if (metrics_ != nullptr) metrics_->queue_depth->Add({{"controller", name_}}).Set(queue_.Len());
    ProcessOne(ctx, *key);
    queue_.Done(*key);
  }
  queue_.ShutDown();
  logger_.Info("Shutdown signal received, waiting for all workers to finish");
}

void Controller::ProcessOne(const base::Context& ctx, const std::string& key) {
  const Request request = Request::FromKey(key);
  std::string id = base::Uuid::NewV4().String();
  log::Logger logger =
      logger_.WithValues("namespace", request.ns, "name", request.name, "reconcileID", id);
  base::Context rctx =
      log::NewContext(base::WithValue(ctx, kReconcileIDKey, std::move(id)), logger);

  // A starting value that either the returned result or the catch block replaces.
  base::Result<ReconcileResult> result = base::Fail("reconcile did not run");
  try {
    result = reconciler_->Reconcile(rctx, request);
  } catch (const std::exception& e) {
    // A fault in one object's handling must not stop the others.
    result = base::Fail("reconcile failed unexpectedly: %s", e.what());
  }
  const auto count = [&](const char* outcome) {
    if (metrics_ != nullptr) {
      metrics_->reconciles->Add({{"controller", name_}, {"result", outcome}}).Increment();
    }
  };
  // After shutdown the outcome is dropped: not logged, counted or queued again.
  if (ctx.Done()) return;
  if (!result) {
    logger.Error(result.error(), "Reconciler error");
    count("error");
    queue_.AddRateLimited(key);
  } else if (result->requeue_after > base::Duration::zero()) {
    // A delay wins over the requeue flag: {true, 5s} comes back after 5s with its back-off
    // cleared, while {true, 0} goes through the rate limiter.
    count("requeue_after");
    queue_.Forget(key);
    queue_.AddAfter(key, result->requeue_after);
  } else if (result->requeue) {
    count("requeue");
    queue_.AddRateLimited(key);
  } else {
    count("success");
    queue_.Forget(key);
  }
}

}  // namespace morwick::kube
