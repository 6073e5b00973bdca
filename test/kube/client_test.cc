// The API client against the emulator: reads and writes, optimistic concurrency,
// subresources, watches, authentication and rate limiting.
#include "kube/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/notification.h"
#include "kube/api_error.h"
#include "kube/background_context.h"
#include "kube/emulator.h"
#include "kube/objects.h"

namespace morwick::kube {
namespace {

using nlohmann::json;

// "extra" is a field the typed object does not know. It and the annotation are there to be looked
// for after a round trip through that type.
json Csr(const std::string& name) {
  return {{"metadata", {{"name", name}, {"annotations", {{"a", "b"}}}}},
          {"spec", {{"signerName", "example.com/s"}, {"request", "cmVx"}, {"extra", 7}}}};
}

// The steps build on each other: each successful write returns the object with its new resource
// version, and the next write starts from that reply.
TEST(ClientTest, ReadWriteAndConcurrency) {
  Emulator e = Emulator::Start();
  auto client = e.NewClient();
  const Resource& csrs = CertificateSigningRequestResource();

  auto created = client->Create(kBg, csrs, "", Csr("one"));
  ASSERT_TRUE(created) << created.error().message();
  auto again = client->Create(kBg, csrs, "", Csr("one"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsAlreadyExists(again.error()));

  auto missing = client->Get(kBg, csrs, "", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(),
            "certificatesigningrequests.certificates.k8s.io \"nope\" not found");

  // A status write through the typed object keeps unknown fields and the spec.
  auto typed = CertificateSigningRequest::FromJson(*created);
  ASSERT_TRUE(typed) << typed.error().message();
  // The typed field holds the plain bytes and the JSON form holds base64, so the three bytes "PEM"
  // are read back below as "UEVN".
  typed->status.certificate = "PEM";
  typed->status.conditions.push_back({"Failed", "True", "R", "M", "", "", json::object()});
  auto updated = client->Update(kBg, csrs, typed->ToJson(), "status");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ((*updated)["spec"]["extra"], 7);
  EXPECT_EQ((*updated)["status"]["certificate"], "UEVN");
  EXPECT_EQ((*updated)["metadata"]["annotations"]["a"], "b");

  // The stale object (old resource version) conflicts.
  auto stale = client->Update(kBg, csrs, typed->ToJson(), "status");
  // The typed object still carries the resource version from the create reply, and the status
  // update above has moved the server past it.
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsConflict(stale.error()));

  // The main resource cannot change the status; approval changes only conditions.
  json approval = *updated;
  // Built from the latest reply, so the version is current and the write is not a conflict. The
  // new array replaces the "Failed" condition, while the emptied certificate must be ignored: the
  // reply still has "UEVN".
  approval["status"]["conditions"] = json::array({{{"type", "Approved"}, {"status", "True"}}});
  approval["status"]["certificate"] = "";
  auto approved = client->Update(kBg, csrs, approval, "approval");
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_EQ((*approved)["status"]["certificate"], "UEVN");
  EXPECT_EQ((*approved)["status"]["conditions"][0]["type"], "Approved");

  // Two conditions of one type are refused, as by a real server.
  json twice = *approved;
  // The copy already holds one "Approved" condition and has the current version, so the refusal is
  // a 422 for the duplicate and not a conflict.
  twice["status"]["conditions"].push_back({{"type", "Approved"}, {"status", "True"}});
  auto refused = client->Update(kBg, csrs, twice, "status");
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusCode(refused.error()), 422);

  auto list = client->List(kBg, csrs, "");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->items.size(), 1u);
  EXPECT_FALSE(list->resource_version.empty());
  EXPECT_TRUE(client->Delete(kBg, csrs, "", "one"));
}

TEST(ClientTest, NamespacedPathsAndAuthentication) {
  Emulator e = Emulator::Start();
  auto client = e.NewClient();
  const Resource& leases = LeaseResource();
  json lease = {{"metadata", {{"name", "morwick"}}}, {"spec", {{"holderIdentity", "a"}}}};
  ASSERT_TRUE(client->Create(kBg, leases, "ns1", lease));
  EXPECT_TRUE(client->Get(kBg, leases, "ns1", "morwick"));
  EXPECT_FALSE(client->Get(kBg, leases, "ns2", "morwick"));
  // An empty namespace lists across all namespaces, which is how the lease in "ns1" is found.
  EXPECT_EQ(client->List(kBg, leases, "")->items.size(), 1u);

  RestConfig wrong = e.config;
  // Changing a copy of the config leaves the first client usable for the later steps. Creating a
  // client with a bad token succeeds; the 401 appears only with the first request.
  wrong.bearer_token = "wrong";
  auto denied = Client::New(wrong).value()->Get(kBg, leases, "ns1", "morwick");
  ASSERT_FALSE(denied);
  EXPECT_EQ(StatusCode(denied.error()), 401);

  RestConfig untrusted = e.config;
  // Without the emulator's CA data the request must fail; no status code is checked here.
  untrusted.ca_data.clear();
  EXPECT_FALSE(Client::New(untrusted).value()->Get(kBg, leases, "ns1", "morwick"));

  // Exactly one request is made to fail. The client has to hand the 503 to the caller: if it
  // retried by itself, this Get would succeed. The Get after it shows that the failure is used up.
  e.server->FailNext(1, 503);
  auto failed = client->Get(kBg, leases, "ns1", "morwick");
  ASSERT_FALSE(failed);
  EXPECT_EQ(StatusCode(failed.error()), 503);
  EXPECT_TRUE(client->Get(kBg, leases, "ns1", "morwick"));
}

// Watch blocks, so it runs on its own thread while this one makes the changes; both use the list
// of seen events under the mutex.
TEST(ClientTest, WatchDeliversEventsBookmarksAndGone) {
  fakes::kube::ApiServerOptions options;
  // Short enough for a bookmark to arrive well within the polling time below.
  options.bookmark_interval = std::chrono::milliseconds(50);
  Emulator e = Emulator::Start(options);
  auto client = e.NewClient();
  const Resource& crs = CertificateRequestResource();
  auto start = client->List(kBg, crs, "");
  ASSERT_TRUE(start);

  auto [ctx, cancel] = base::WithCancel(kBg);
  std::mutex mu;
  std::vector<std::string> seen;
  std::thread watcher([&, ctx = ctx] {
    WatchOptions opts;
    // Starting from the listed version means that changes made before the watch connects are still
    // delivered, so the test need not wait for the connection.
    opts.resource_version = start->resource_version;
    EXPECT_TRUE(client->Watch(ctx, crs, "ns", opts, [&](WatchEvent ev) -> base::Status {
      std::lock_guard lock(mu);
      if (ev.type == "BOOKMARK") {
        // Only a bookmark after both changes counts: it proves the version moved on.
        if (seen.size() == 2) seen.push_back("BOOKMARK");
      } else {
        seen.push_back(ev.type + " " + ev.object["metadata"]["name"].get<std::string>());
      }
      return base::Ok();
    }));
  });
  json cr = {{"metadata", {{"name", "a"}}}, {"spec", {{"request", ""}}}};
  ASSERT_TRUE(client->Create(kBg, crs, "other", cr));  // another namespace: not seen
  ASSERT_TRUE(client->Create(kBg, crs, "ns", cr));
  ASSERT_TRUE(client->Delete(kBg, crs, "ns", "a"));
  // Polls for at most 200 times 10 ms, about two seconds, and then goes on, so that a missing
  // event shows up in the comparison below. The inner block frees the mutex before the sleep;
  // otherwise the handler could hardly get in.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cancelling must come before the join, since the watch runs until its context ends. After the
  // join the events can be read without the lock.
  cancel();
  watcher.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED a", "DELETED a", "BOOKMARK"}));

  // After the history is compacted, a watch from the old version is gone.
  e.server->store().Compact();
  WatchOptions old;
  old.resource_version = start->resource_version;
  // This context is never cancelled, so the call can return only because the server turns the old
  // version down.
  base::Status gone = client->Watch(kBg, crs, "", old, [](WatchEvent) { return base::Ok(); });
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsGone(gone.error())) << gone.error().message();
}

TEST(ClientTest, DroppedWatchEndsTheCall) {
  Emulator e = Emulator::Start();
  auto client = e.NewClient();
  base::Notification started;
  // Written by this thread and read by the dropper, hence atomic.
  std::atomic<bool> ended{false};
  // Drops until the call has ended: on a loaded machine the watch may reach the server
  // only after a first drop.
  std::thread dropper([&] {
    ASSERT_TRUE(started.Wait(kBg));
    while (!ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      e.server->DropWatches();
    }
  });
  WatchOptions opts;
  // The current version leaves no earlier events to replay, so the watch just sits idle until it
  // is dropped.
  opts.resource_version = std::to_string(e.server->store().ResourceVersion());
  started.Notify();
  // Ends (with or without an error) instead of hanging.
  (void)client->Watch(kBg, LeaseResource(), "", opts, [](WatchEvent) { return base::Ok(); });
  // Lets the dropper leave its loop; without this the join would never return.
  ended = true;
  dropper.join();
}

TEST(TokenBucketTest, BurstThenWaitsInterruptibly) {
  // The burst of 2 covers the first two waits at once. At this rate no third token comes within
  // the 20 ms deadline, so the last wait has to end through its context and report the deadline
  // error.
  TokenBucket bucket(0.001, 2);
  EXPECT_TRUE(bucket.Wait(kBg));
  EXPECT_TRUE(bucket.Wait(kBg));
  auto [ctx, cancel] = base::WithTimeout(kBg, std::chrono::milliseconds(20));
  base::Status third = bucket.Wait(ctx);
  cancel();
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(base::DeadlineExceeded()));
}

}  // namespace
}  // namespace morwick::kube
