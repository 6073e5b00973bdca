/*
 * Hands out authenticated clients for connection objects. Get waits for both watch caches, reads
 * the object, checks the requestor's namespace and asks the FetchStore for details, reusing a
 * stored entry while it is unexpired and still matches the object. Otherwise FetchAndDecode reads
 * the object again, lets Resolve run its chain and sign in as a test, and writes the outcome to
 * the object's status. The connection informer also feeds the metrics collector, and the runnable
 * from CacheRunnable has to fill both informers before Get can succeed.
 */
#include "connection/connection_handler.h"

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <thread>

#include "base/format.h"
#include "connection/connection_errors.h"
#include "connection/connection_object.h"
#include "connection/fetch_store.h"
#include "connection/label_selector.h"
#include "kube/api_error.h"
#include "kube/client.h"
#include "kube/informer.h"
#include "kube/json_fields.h"
#include "runtime/metrics_registry.h"

namespace morwick::connection {
namespace {

using base::Fail;
using nlohmann::json;

// One stored connection per object and scope. Printed "namespace/name".
struct CacheKey {
  std::string ns;
  std::string name;
  // Part of the key because the scope goes into building the details, so one object used with two
  // scopes needs two entries.
  Scope scope;
  auto operator<=>(const CacheKey&) const = default;
  // Also used as the object's key in the connection informer, so the scope is left out.
  std::string String() const { return ns + "/" + name; }
};

// Details built from an object, with the object they were built from.
struct DecodedTalvexConnection {
  SecretSourceTalvexConnectionDetails details;
  // An object deleted and created again under the same name gets a new uid, which keeps the old
  // object's details from being reused.
  std::string uid;
  // Kubernetes raises it on spec changes, not on writes to the status subresource, so the
  // condition a fetch writes does not make its own entry stale.
  int64_t generation = 0;
};

// The error of an object the cache does not hold, in the API server's words.
base::Error NotFound(const kube::Resource& resource, const std::string& name) {
  return base::Error::WithKind(base::Sprintf("%s %q not found", resource.String(), name),
                               kube::StatusError{404, "NotFound"});
}

// One error keeps its text; two different texts are joined by ", " in square brackets.
base::Error Combine(const base::Error& a, const base::Error& b) {
  if (a.message() == b.message()) return a;
  // Both errors stay attached as causes, so the kind of either can still be recognised.
  return base::Error("[" + a.message() + ", " + b.message() + "]", {a, b});
}

// The violations as one error, in the same form.
base::Error Aggregate(const std::vector<std::string>& violations) {
  if (violations.size() == 1) return base::Error(violations[0]);
  std::string text;
  for (const std::string& v : violations) text += (text.empty() ? "" : ", ") + v;
  return base::Error("[" + text + "]");
}

// Exports every condition of every cached connection object as a gauge of 1.
// Thread safety: safe for concurrent use.
class StatusCollector : public prometheus::Collectable {
 public:
  StatusCollector(std::shared_ptr<kube::Informer> connections, log::Logger logger)
      : connections_(std::move(connections)), logger_(std::move(logger)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    // A scrape waits about 10 ms at most, so it does not hang while the cache is still filling; it
    // then reports no family at all.
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(10));
    const bool synced = connections_->WaitForSync(ctx).has_value();
    cancel();
    if (!synced) {
      logger_.Info("cache not synced yet, skipping metrics talvexconnection_*");
      return {};
    }
    prometheus::MetricFamily family;
    family.name = "talvexconnection_status";
    family.help = "Status of the CertificateRequestPolicy resources.";
    family.type = prometheus::MetricType::Gauge;
    for (const json& object : connections_->List()) {
      base::Result<TalvexConnection> connection = DecodeTalvexConnection(object);
      // An object that cannot be decoded is skipped, so the others keep their metrics.
      if (!connection) continue;
      for (const ConnectionCondition& condition : connection->conditions) {
        prometheus::ClientMetric metric;
        metric.label = {{"namespace", connection->namespace_},
                        {"name", connection->name},
                        {"cond_type", condition.type},
                        {"cond_status", condition.status}};
        // The information is in the labels. The family is rebuilt on each scrape, so when a
        // condition turns from "False" to "True" the old series is simply no longer reported.
        metric.gauge.value = 1;
        family.metric.push_back(std::move(metric));
      }
    }
    return {family};
  }

 private:
  const std::shared_ptr<kube::Informer> connections_;
  const log::Logger logger_;
};

// Thread safety: safe for concurrent use.
class Handler : public ConnectionHandler {
 public:
  // Members are initialised in the order they are declared. options_ and client_ come before the
  // logger and the informers, which must read the members because the parameters have been moved
  // from by then.
  Handler(ConnectionHandlerOptions options, std::shared_ptr<kube::Client> client,
          transport::TalvexClients clients, ChainSourceBuilder builder)
      : options_(std::move(options)),
        logger_(options_.logger.WithName("connectionhandler")),
        client_(std::move(client)),
        clients_(std::move(clients)),
        builder_(std::move(builder)),
        connections_(std::make_shared<kube::Informer>(client_, TalvexConnectionResource(), logger_,
                                                      nullptr)),
        namespaces_(
            std::make_shared<kube::Informer>(client_, kube::NamespaceResource(), logger_, nullptr)),
        collector_(std::make_shared<StatusCollector>(connections_, logger_)),
        store_([this](const base::Context& ctx, const CacheKey& key) {
          return FetchAndDecode(ctx, key);
        }) {
    runtime::AddCollector(collector_);
  }

  std::shared_ptr<runtime::Runnable> CacheRunnable() override {
    // The informers are captured by shared_ptr instead of through this, so the runnable can
    // outlive the handler.
    return std::make_shared<runtime::FuncRunner>(
        [connections = connections_, namespaces = namespaces_](const base::Context& ctx) {
          // Runs beside the connection informer, which takes the calling thread. The join is
          // required: the thread refers to this lambda's variables, and destroying a joinable
          // std::thread ends the process.
          std::thread namespace_cache([&] { namespaces->Run(ctx); });
          connections->Run(ctx);
          namespace_cache.join();
          return base::Ok();
        });
  }

  base::Result<ConnectionResult> Get(const base::Context& ctx,
                                     const std::string& requestor_namespace, const Scope& scope,
                                     const std::string& ns, const std::string& name) override {
    // Without the wait, an object that the cache has not loaded yet would be reported as not
    // found.
    if (!connections_->WaitForSync(ctx) || !namespaces_->WaitForSync(ctx)) {
      return Fail("TalvexConnection cache did not sync");
    }
    base::Result<TalvexConnection> connection = Read(ns, name);
    if (!connection) return std::unexpected(connection.error());
    // Done on every call before the store is asked: the store's key does not hold the requestor's
    // namespace, so a stored entry says nothing about who may use it.
    if (base::Status allowed = CheckReference(*connection, requestor_namespace); !allowed) {
      return std::unexpected(allowed.error());
    }
    const CacheKey key{ns, name, scope};
    auto outcome = store_.Get(ctx, key, false);
    // The stored generation may be higher than the one read above, because a fetch reads the cache
    // on its own. An entry built at generation 3 serves an object at 3, but once the object is at
    // 4 the entry is passed over.
    if (outcome.value && options_.clock->Now() < outcome.value->details.valid_until &&
        outcome.value->generation >= connection->generation &&
        outcome.value->uid == connection->uid) {
      auto client = NewClient(ctx, outcome.value->details.details, clients_, logger_);
      // A failure with stored details, for example a token that was revoked early, is not
      // returned; the code goes on to fetch new ones.
      if (client) return ConnectionResult{*client, outcome.value->details};
    }
    // Details fetched by the first call are used as they are, without asking the store a second
    // time.
    if (!outcome.fetched) outcome = store_.Get(ctx, key, true);
    if (!outcome.value) return std::unexpected(outcome.value.error());
    auto client = NewClient(ctx, outcome.value->details.details, clients_, logger_);
    if (!client) return std::unexpected(client.error());
    return ConnectionResult{*client, outcome.value->details};
  }

 private:
  base::Result<TalvexConnection> Read(const std::string& ns, const std::string& name) const {
    std::optional<json> object = connections_->Get(ns + "/" + name);
    if (!object) return std::unexpected(NotFound(TalvexConnectionResource(), name));
    return DecodeTalvexConnection(*object);
  }

  base::Status CheckReference(const TalvexConnection& connection,
                              const std::string& requestor_namespace) const {
    const auto refuse = [&](std::vector<std::string> messages) {
      return Fail(NewCrossNamespaceNotAllowedError(
          {requestor_namespace, connection.namespace_, connection.name, std::move(messages)}));
    };
    // Without a selector the object serves its own namespace alone. With one, its own namespace
    // gets no exception and has to match like the others.
    if (!connection.spec.allow_references_from) {
      if (requestor_namespace == connection.namespace_) return base::Ok();
      return refuse({"TalvexConnection can only be used by resources in the same namespace"});
    }
    base::Result<std::vector<LabelRequirement>> requirements =
        SelectorRequirements(*connection.spec.allow_references_from);
    if (!requirements) return std::unexpected(requirements.error());
    // A selector without requirements allows every namespace, even one the cache does not hold.
    if (requirements->empty()) return base::Ok();
    std::optional<json> ns = namespaces_->Get(requestor_namespace);
    if (!ns) return Fail(NotFound(kube::NamespaceResource(), requestor_namespace));
    base::Result<json> metadata = kube::ReadObject(*ns, "metadata", "");
    if (!metadata) return std::unexpected(metadata.error());
    base::Result<std::map<std::string, std::string>> labels =
        kube::ReadTextMap(*metadata, "labels", "metadata");
    if (!labels) return std::unexpected(labels.error());
    // The unmet requirements are gathered first, so the refusal names each of them and not just
    // the first.
    std::vector<std::string> unmet;
    for (const LabelRequirement& requirement : *requirements) {
      if (!requirement.Matches(*labels)) unmet.push_back("not satisfied: " + requirement.String());
    }
    if (unmet.empty()) return base::Ok();
    return refuse(std::move(unmet));
  }

  // The store's fetch callback. It gets just the key and so reads the object anew; the uid and
  // generation in the result belong to that reading, not to the one in Get.
  base::Result<DecodedTalvexConnection> FetchAndDecode(const base::Context& ctx,
                                                       const CacheKey& key) {
    const log::Logger logger = logger_.WithValues("talvexconnection", key.String());
    std::optional<json> object = connections_->Get(key.String());
    if (!object) return Fail(NewPermanentError(NotFound(TalvexConnectionResource(), key.name)));
    base::Result<TalvexConnection> connection = DecodeTalvexConnection(*object);
    if (!connection) {
      // Not even the name and generation can be trusted: nothing to write to.
      return Fail(NewPermanentError(connection.error()));
    }
    ConnectionCondition condition;
    // Resolve fills condition on success and on failure, so the status is written either way.
    base::Result<DecodedTalvexConnection> outcome = Resolve(ctx, key, *connection, condition);
    if (outcome) {
      logger.Info("resolved connection");
    } else {
      logger.Error(outcome.error(), "unable to resolve connection");
    }
    base::Status written = WriteCondition(ctx, *connection, std::move(condition));
    if (written) return outcome;
    // Details whose condition could not be written are not handed out: the caller gets the write
    // error instead.
    if (outcome) return std::unexpected(written.error());
    return Fail(Combine(outcome.error(), written.error()));
  }

  // Builds and tests the details; fills the condition that tells the outcome.
  base::Result<DecodedTalvexConnection> Resolve(const base::Context& ctx, const CacheKey& key,
                                                const TalvexConnection& connection,
                                                ConnectionCondition& condition) {
    // Starts as a failure, so each early return below leaves "False"; a cause that may pass
    // changes the reason to "Pending", and the success values are set after the last check.
    condition.status = "False";
    condition.reason = "Failed";
    const auto fail = [&](base::Error err) {
      condition.message = err.message();
      return Fail(std::move(err));
    };
    if (std::vector<std::string> violations = Violations(connection); !violations.empty()) {
      return fail(NewPermanentError(Aggregate(violations)));
    }
    // chain is dereferenced without a test: Violations has made sure that exactly one service is
    // set, and SelectChain returns nothing just when none is.
    std::optional<SelectedChain> chain = SelectChain(connection.spec, kDefaultKovaURL);
    std::shared_ptr<SecretSource> source = builder_.ClusterSource(chain->steps);
    base::Result<SecretSourceTalvexConnectionDetails> details =
        BuildFromSecretSource(ctx, *source, chain->url, chain->parent_type, connection.namespace_,
                              key.scope.orb_oauth, options_.default_client_id, *options_.clock);
    if (!details) {
      // Asking again does not mend a wrong number of secret values, so this is permanent; the
      // other failures of a chain are treated as passing.
      if (details.error().Is<InputCardinalityMismatchError>()) {
        return fail(NewPermanentError(details.error()));
      }
      condition.reason = "Pending";
      return fail(NewPendingError("building connection failed", details.error()));
    }
    // The client is dropped; what counts is that signing in works before the details are stored.
    if (auto tested = NewClient(ctx, details->details, clients_, logger_); !tested) {
      condition.reason = "Pending";
      return fail(NewPendingError("Talvex self-test failed", tested.error()));
    }
    condition.status = "True";
    condition.reason = "TokenGenerated";
    condition.message = "Generated a new token";
    // With valid_until left at its default there is no expiry to show; the text stays empty and
    // ToJSON drops it.
    if (details->valid_until != base::TimePoint()) {
      condition.token_valid_until = kube::FormatTime(details->valid_until);
    }
    return DecodedTalvexConnection{std::move(*details), connection.uid, connection.generation};
  }

  // Server-side apply of the one condition to the object's status.
  base::Status WriteCondition(const base::Context& ctx, const TalvexConnection& connection,
                              ConnectionCondition condition) {
    condition.type = options_.operator_id + "Ready";
    condition.observed_generation = connection.generation;
    condition.last_update_time = kube::FormatTime(options_.clock->Now());
    // Replaced below when the status has not changed: a condition that is "False" since 10:00 and
    // is written again at 10:05 gets the update time 10:05 and keeps the transition time 10:00.
    condition.last_transition_time = condition.last_update_time;
    for (const ConnectionCondition& existing : connection.conditions) {
      if (existing.type == condition.type && existing.status == condition.status &&
          !existing.last_transition_time.empty()) {
        condition.last_transition_time = existing.last_transition_time;
      }
    }
    const json patch = {
        {"apiVersion", TalvexConnectionResource().ApiVersion()},
        {"kind", "TalvexConnection"},
        {"metadata", {{"name", connection.name}, {"namespace", connection.namespace_}}},
        {"status", {{"conditions", json::array({condition.ToJSON()})}}}};
    base::Result<json> applied = client_->Apply(ctx, TalvexConnectionResource(), patch, "status",
                                                options_.field_owner, true);
    if (!applied) return Fail("failed to apply connection patch: %w", applied.error());
    return base::Ok();
  }

  const ConnectionHandlerOptions options_;
  const log::Logger logger_;
  const std::shared_ptr<kube::Client> client_;
  const transport::TalvexClients clients_;
  const ChainSourceBuilder builder_;
  const std::shared_ptr<kube::Informer> connections_;
  const std::shared_ptr<kube::Informer> namespaces_;
  const std::shared_ptr<StatusCollector> collector_;
  // Last: its fetches use the members above and are joined when it is destroyed.
  FetchStore<CacheKey, DecodedTalvexConnection> store_;
};

}  // namespace

base::Result<std::shared_ptr<ConnectionHandler>> NewConnectionHandler(
    ConnectionHandlerOptions options) {
  kube::ClientOptions client_options;
  client_options.user_agent = options.user_agent;
  base::Result<std::shared_ptr<kube::Client>> client =
      kube::Client::New(options.config, client_options);
  if (!client) return std::unexpected(client.error());
  base::Result<std::shared_ptr<transport::HttpClient>> vault =
      transport::NewSecretStoreClient(options.user_agent, options.clients);
  if (!vault) return std::unexpected(vault.error());
  base::Result<transport::TalvexClients> clients =
      transport::NewTalvexClients(options.user_agent, options.clients);
  if (!clients) return std::unexpected(clients.error());
  // Has to come before the clients are moved into the Handler below. options is moved there too,
  // after the steps above have read it.
  base::Result<ChainSourceBuilder> builder = ChainSourceBuilder::New(*vault, *clients, *client);
  if (!builder) return std::unexpected(builder.error());
  return std::make_shared<Handler>(std::move(options), std::move(*client), std::move(*clients),
                                   std::move(*builder));
}

}  // namespace morwick::connection
