// The framework against the emulator: informers feeding a reconciler through
// dropped and expired watches, events, and leader election between two managers.
#include "kube/manager.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "kube/background_context.h"
#include "kube/emulator.h"

namespace morwick::kube {
namespace {

using nlohmann::json;

// Records every reconciled key; fails the first reconcile of keys named "fail-*".
class Recorder : public Reconciler {
 public:
  base::Result<ReconcileResult> Reconcile(const base::Context& ctx,
                                          const Request& request) override {
    std::lock_guard lock(mu_);
    const std::string* id = ReconcileIDFromContext(ctx);
    if (id == nullptr || id->size() != 36) return base::Fail("no reconcile identifier");
    ids_.insert(*id);
    seen_.insert(request.Key());
    if (request.name.starts_with("fail-") && failed_.insert(request.Key()).second) {
      return base::Fail("first attempt fails");
    }
    done_.insert(request.Key());
    return ReconcileResult{};
  }
  bool Done(const std::string& key) {
    std::lock_guard lock(mu_);
    return done_.contains(key);
  }
  size_t DistinctIds() {
    std::lock_guard lock(mu_);
    return ids_.size();
  }

 private:
  std::mutex mu_;
  std::set<std::string> seen_, done_, failed_, ids_;
};

bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

json Cr(const std::string& name) {
  return {{"metadata", {{"name", name}}}, {"spec", json::object()}};
}

struct Running {
  std::shared_ptr<Manager> manager;
  base::CancelFunc cancel;
  std::thread thread;
  base::Status result = base::Ok();
  void Stop() {
    cancel();
    if (thread.joinable()) thread.join();
  }
  ~Running() { Stop(); }
};

std::unique_ptr<Running> StartManager(const Emulator& e, ManagerOptions options,
                                      std::shared_ptr<Reconciler> reconciler) {
  auto run = std::make_unique<Running>();
  run->manager = std::make_shared<Manager>(e.NewClient(), e.NewClient(), std::move(options));
  ControllerOptions c{"test", CertificateRequestResource(), std::move(reconciler), true};
  EXPECT_TRUE(run->manager->AddController(c));
  auto [ctx, cancel] = base::WithCancel(kBg);
  run->cancel = cancel;
  run->thread = std::thread([r = run.get(), ctx = ctx] { r->result = r->manager->Start(ctx); });
  return run;
}

TEST(ManagerTest, ReconcilesThroughDroppedAndExpiredWatches) {
  Emulator e = Emulator::Start();
  auto client = e.NewClient();
  ASSERT_TRUE(client->Create(kBg, CertificateRequestResource(), "ns", Cr("before")));
  auto recorder = std::make_shared<Recorder>();
  auto run = StartManager(e, ManagerOptions{}, recorder);

  EXPECT_TRUE(Eventually([&] { return recorder->Done("ns/before"); }));
  ASSERT_TRUE(client->Create(kBg, CertificateRequestResource(), "ns", Cr("fail-once")));
  EXPECT_TRUE(Eventually([&] { return recorder->Done("ns/fail-once"); }));  // retried

  e.server->DropWatches();
  ASSERT_TRUE(client->Create(kBg, CertificateRequestResource(), "ns", Cr("after-drop")));
  EXPECT_TRUE(Eventually([&] { return recorder->Done("ns/after-drop"); }));

  // Changes made while no watch is open, then an expired history: found by a new list.
  e.server->store().Compact();
  e.server->DropWatches();
  ASSERT_TRUE(client->Create(kBg, CertificateRequestResource(), "ns", Cr("after-expiry")));
  EXPECT_TRUE(Eventually([&] { return recorder->Done("ns/after-expiry"); }));

  ASSERT_TRUE(e.server->Restart());
  ASSERT_TRUE(client->Create(kBg, CertificateRequestResource(), "ns", Cr("after-restart")));
  EXPECT_TRUE(Eventually([&] { return recorder->Done("ns/after-restart"); }));
  EXPECT_GE(recorder->DistinctIds(), 6u);  // one identifier per reconcile

  // Events reach the server in the object's namespace ("default" when cluster-scoped).
  auto recorder_events = run->manager->GetEventRecorder("test");
  recorder_events->Record({"cert-manager.io/v1", "CertificateRequest", "ns", "before", "", ""},
                          "Normal", "Reason", "message");
  recorder_events->Record({"certificates.k8s.io/v1", "CertificateSigningRequest", "", "c", "", ""},
                          "Warning", "Other", "text");
  EXPECT_TRUE(Eventually([&] {
    return e.server->store().List(EventResource(), "ns", "").body["items"].size() == 1 &&
           e.server->store().List(EventResource(), "default", "").body["items"].size() == 1;
  }));
  const json event = e.server->store().List(EventResource(), "ns", "").body["items"][0];
  EXPECT_EQ(event["involvedObject"]["name"], "before");
  EXPECT_EQ(event["reason"], "Reason");
  EXPECT_EQ(event["source"]["component"], "test");
  run->Stop();
  EXPECT_TRUE(run->result);
}

TEST(ManagerTest, ControllerNamesAreUniqueUnlessSkipped) {
  Emulator e = Emulator::Start();
  Manager m(e.NewClient(), e.NewClient(), ManagerOptions{});
  auto r = std::make_shared<Recorder>();
  EXPECT_TRUE(m.AddController({"unique-name-check", CertificateRequestResource(), r, false}));
  base::Status again =
      m.AddController({"unique-name-check", CertificateRequestResource(), r, false});
  ASSERT_FALSE(again);
  EXPECT_EQ(
      again.error().message(),
      "controller with name unique-name-check already exists. Controller names must be unique");
  EXPECT_TRUE(m.AddController({"unique-name-check", CertificateRequestResource(), r, true}));
}

TEST(ManagerTest, OnlyTheLeaderReconcilesAndReleaseHandsOver) {
  Emulator e = Emulator::Start();
  ManagerOptions options;
  options.leader_election = true;
  options.leader_election_id = "morwick";
  options.leader_election_namespace = "kube-system";
  options.leader_election_release_on_cancel = true;
  options.lease_duration = std::chrono::seconds(30);  // only a release can hand over in time
  options.renew_deadline = std::chrono::milliseconds(500);
  options.retry_period = std::chrono::milliseconds(100);

  auto first = std::make_shared<Recorder>();
  options.identity = "first";
  auto a = StartManager(e, options, first);
  auto holder = [&] {
    fakes::kube::Reply lease = e.server->store().Get(LeaseResource(), "kube-system", "morwick");
    return lease.code == 200 ? lease.body["spec"].value("holderIdentity", "") : std::string();
  };
  ASSERT_TRUE(Eventually([&] { return holder() == "first"; }));
  auto second = std::make_shared<Recorder>();
  options.identity = "second";
  auto b = StartManager(e, options, second);

  auto client = e.NewClient();
  ASSERT_TRUE(client->Create(kBg, CertificateRequestResource(), "ns", Cr("one")));
  EXPECT_TRUE(Eventually([&] { return first->Done("ns/one"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(second->Done("ns/one"));

  a->Stop();  // releases the lease: the second takes over within its retry period
  EXPECT_TRUE(a->result);
  EXPECT_TRUE(Eventually([&] { return holder() == "second"; }));
  EXPECT_TRUE(Eventually([&] { return second->Done("ns/one"); }));  // its cache lists it
  EXPECT_EQ(e.server->store()
                .Get(LeaseResource(), "kube-system", "morwick")
                .body["spec"]["leaseTransitions"],
            1);
}

}  // namespace
}  // namespace morwick::kube
