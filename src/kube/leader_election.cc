/*
 * Competes for a Kubernetes Lease and runs a callback on its own thread while this replica holds
 * it. Run repeats TryAcquireOrRenew until it succeeds, starts the callback, then keeps calling the
 * same method to renew. The observed_ members carry what was last seen from one attempt to the
 * next: they decide when another holder's lease has expired and give Release its starting record.
 * On the way out the callback is stopped and joined before the lease is given up.
 */
#include "kube/leader_election.h"

#include <unistd.h>

#include <thread>

#include "base/uuid.h"
#include "kube/api_error.h"
#include "kube/json_fields.h"
#include "kube/objects.h"

namespace morwick::kube {

std::string NewIdentity() {
  char host[256] = {};
  // The buffer is zeroed and its last byte is never offered to gethostname, so a cut-off name is
  // still terminated. On failure the identity is "_" and the UUID, which still tells replicas
  // apart.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + "_" + base::Uuid::NewV4().String();
}

LeaderElector::LeaderElector(std::shared_ptr<Client> client, LeaderElectionConfig config,
                             log::Logger logger, const FrameworkMetrics* metrics,
                             const base::Clock& clock)
    : client_(std::move(client)),
      config_(std::move(config)),
      logger_(logger.WithValues("lease", config_.lease_namespace + "/" + config_.lease_name,
                                "identity", config_.identity)),
      metrics_(metrics),
      clock_(clock) {}

void LeaderElector::SetLeader(bool leader) {
  if (metrics_ != nullptr)
    metrics_->leader->Add({{"lease", config_.lease_name}}).Set(leader ? 1 : 0);
}

bool LeaderElector::TryAcquireOrRenew(const base::Context& ctx) {
  const std::string now = FormatMicroTime(clock_.Now());
  // Lease durations are whole seconds, so a fraction is dropped: 1500 ms is written as 1.
  const int64_t duration_s =
      std::chrono::duration_cast<std::chrono::seconds>(config_.lease_duration).count();
  base::Result<nlohmann::json> current =
      client_->Get(ctx, LeaseResource(), config_.lease_namespace, config_.lease_name);
  if (!current) {
    // Just a missing lease leads to creation; after another error the state of the lease is
    // unknown, so the attempt ends and Run tries again later.
    if (!IsNotFound(current.error())) {
      logger_.Error(current.error(), "error retrieving resource lock");
      return false;
    }
    Lease lease;
    lease.metadata.name = config_.lease_name;
    lease.metadata.ns = config_.lease_namespace;
    lease.spec = {config_.identity, duration_s, now, now, 0};
    base::Result<nlohmann::json> created =
        client_->Create(ctx, LeaseResource(), config_.lease_namespace, lease.ToJson());
    if (!created) {
      logger_.Error(created.error(), "error initially creating leader election record");
      return false;
    }
    observed_lease_ = *created;
    observed_spec_ = (*created)["spec"];
    observed_at_ = std::chrono::steady_clock::now();
    return true;
  }
  base::Result<Lease> lease = Lease::FromJson(*current);
  if (!lease) {
    logger_.Error(lease.error(), "unreadable leader election record");
    return false;
  }
  const nlohmann::json spec = current->value("spec", nlohmann::json::object());
  // Expiry is timed from the moment this replica saw the record change, on its steady clock, not
  // from the renew time in the record. Clocks that differ between replicas therefore do not
  // matter. Each renewal by the holder changes the spec and restarts the wait.
  if (spec != observed_spec_) {
    observed_spec_ = spec;
    observed_at_ = std::chrono::steady_clock::now();
  }
  const std::string& holder = lease->spec.holder_identity;
  // A negative duration counts as zero, so such a lease is already expired.
  const auto held_for =
      std::chrono::seconds(std::max<int64_t>(lease->spec.lease_duration_seconds, 0));
  // With a 15 s lease whose record last changed at local second 100, another replica's hold is
  // respected until second 115. An empty holder, as Release leaves it, can be taken at once, and
  // our own lease skips the wait.
  if (!holder.empty() && holder != config_.identity &&
      observed_at_ + held_for > std::chrono::steady_clock::now()) {
    logger_.V(4).Info("lock is held by another replica and has not yet expired", "holder", holder);
    return false;
  }
  // Must come before the holder is overwritten below, since `holder` is a reference into the same
  // record. A plain renewal keeps the acquire time and the transition count.
  if (holder != config_.identity) {
    lease->spec.acquire_time = now;
    lease->spec.lease_transitions += 1;
  }
  lease->spec.holder_identity = config_.identity;
  lease->spec.lease_duration_seconds = duration_s;
  lease->spec.renew_time = now;
  base::Result<nlohmann::json> updated = client_->Update(ctx, LeaseResource(), lease->ToJson());
  if (!updated) {
    // A conflict means that the lease was changed in the meantime, which is normal between
    // competing replicas, so it is logged at the quieter level 4.
    logger_.V(IsConflict(updated.error()) ? 4 : 0)
        .Info("failed to update lease", "error", updated.error().message());
    return false;
  }
  observed_lease_ = *updated;
  observed_spec_ = (*updated)["spec"];
  observed_at_ = std::chrono::steady_clock::now();
  return true;
}

void LeaderElector::Release() {
  // Ends when released or after a few seconds, whatever the server does.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), config_.retry_period * 2);
  // A renewal cut short by the stop may have reached the server: on a conflict,
  // read the lease again and release what is still ours.
  nlohmann::json current = observed_lease_;
  // The first pass uses the record of our last successful write, and later passes the one read
  // again after a conflict. The holder is checked in each pass, so a lease that another replica
  // has taken in between is left alone.
  for (int attempt = 0; attempt < 3; ++attempt) {
    base::Result<Lease> lease = Lease::FromJson(current);
    if (!lease || lease->spec.holder_identity != config_.identity) break;
    const std::string now = FormatMicroTime(clock_.Now());
    lease->spec.holder_identity = "";
    lease->spec.lease_duration_seconds = 1;
    lease->spec.renew_time = now;
    lease->spec.acquire_time = now;
    base::Result<nlohmann::json> updated = client_->Update(ctx, LeaseResource(), lease->ToJson());
    if (updated) {
      logger_.Info("released leader lease");
      break;
    }
    base::Result<nlohmann::json> reread =
        IsConflict(updated.error())
            ? client_->Get(ctx, LeaseResource(), config_.lease_namespace, config_.lease_name)
            : base::Result<nlohmann::json>(std::unexpected(updated.error()));
    if (!reread) {
      logger_.Error(updated.error(), "failed to release lock");
      break;
    }
    current = std::move(*reread);
  }
  cancel();
}

base::Status LeaderElector::Run(const base::Context& ctx,
                                const std::function<void(const base::Context&)>& lead) {
  logger_.Info("attempting to acquire leader lease");
  while (!TryAcquireOrRenew(ctx)) {
    // Sleep returns false once `ctx` has ended; nothing was acquired, so there is nothing to
    // release.
    if (!clock_.Sleep(ctx, config_.retry_period)) return base::Ok();
  }
  logger_.Info("successfully acquired lease");
  SetLeader(true);
  auto [lead_ctx, stop_leading] = base::WithCancel(ctx);
  // The thread holds `lead` by reference, which is valid because Run joins it before returning. If
  // `lead` returns early, the loop below still goes on renewing.
  std::thread leader([&lead, lead_ctx = lead_ctx] { lead(lead_ctx); });

  bool lost = false;
  auto last_renew = std::chrono::steady_clock::now();
  while (clock_.Sleep(ctx, config_.retry_period)) {
    auto [renew_ctx, cancel] = base::WithTimeout(ctx, config_.renew_deadline);
    const bool renewed = TryAcquireOrRenew(renew_ctx);
    cancel();
    // Checked before the result, because an attempt cut short by the stop is not a lost lease.
    if (ctx.Done()) break;
    // One failed renewal is tolerated. With the default 2 s period and 10 s deadline, and attempts
    // that fail at once, those near seconds 2, 4, 6 and 8 are retried and the one at 10 gives up.
    if (renewed) {
      last_renew = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_renew >= config_.renew_deadline) {
      lost = true;
      break;
    }
  }
  // The order matters: join would block without the cancel, and releasing before the join would
  // let another replica start while `lead` still runs here.
  stop_leading();
  leader.join();
  SetLeader(false);
  if (lost) {
    logger_.Info("failed to renew lease: leadership lost");
    return base::Fail("leader election lost");
  }
  if (config_.release_on_cancel) Release();
  return base::Ok();
}

}  // namespace morwick::kube
