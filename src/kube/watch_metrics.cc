/*
 * Registers the framework's metric families in one registry and returns pointers to them. The
 * registry owns the families, so the returned struct must not be used after the registry is gone.
 * No labels are set here; a series comes into being when a caller adds a label set to a family.
 */
#include "kube/watch_metrics.h"

namespace morwick::kube {

FrameworkMetrics FrameworkMetrics::Register(prometheus::Registry& registry,
                                            const std::string& prefix) {
  // With prefix "x" the first family is named "x_kube_watch_up". The prefix has to begin a valid
  // Prometheus name, so it cannot contain a dash.
  const std::string p = prefix + "_kube_";
  // The pointers start uninitialised, so each member of the struct needs an assignment before the
  // return.
  FrameworkMetrics m;
  m.watch_up = &prometheus::BuildGauge()
                    .Name(p + "watch_up")
                    .Help("Whether the watch of a resource is connected (1) or not (0)")
                    .Register(registry);
  m.watch_restarts =
      &prometheus::BuildCounter()
           .Name(p + "watch_restarts_total")
           .Help("Watches of a resource that ended and were started again, by reason")
           .Register(registry);
  m.watch_events = &prometheus::BuildCounter()
                        .Name(p + "watch_events_total")
                        .Help("Watch events received, by resource and event type")
                        .Register(registry);
  m.relists = &prometheus::BuildCounter()
                   .Name(p + "relists_total")
                   .Help("Full lists of a resource (at start and after an expired watch)")
                   .Register(registry);
  m.queue_depth = &prometheus::BuildGauge()
                       .Name(p + "workqueue_depth")
                       .Help("Keys waiting in a controller's work queue")
                       .Register(registry);
  m.reconciles = &prometheus::BuildCounter()
                      .Name(p + "reconcile_total")
                      .Help("Reconciles by controller and result (success, error, requeue_after)")
                      .Register(registry);
  m.leader = &prometheus::BuildGauge()
                  .Name(p + "leader")
                  .Help("Whether this replica holds the leader-election lease")
                  .Register(registry);
  return m;
}

}  // namespace morwick::kube
