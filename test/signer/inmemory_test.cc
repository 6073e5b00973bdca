/*
 * Tests a signer that holds its bundle in memory and nowhere else. Store makes a bundle visible
 * and raises readiness, Get and Sign use it, and Cleanup drops it and lowers readiness again. The
 * later tests follow the order of steps when one bundle replaces another, using fake keys whose
 * callbacks read the signer from a second thread. The last one checks that the process-wide signer
 * is one object with a readiness check in each manager.
 */
#include "signer/inmemory.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <future>

#include "pki/parse_certificate.h"
#include "signer/signer_fixture.h"
#include "testing/log_capture.h"

namespace morwick::signer {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using namespace testing;

TEST(InMemorySignerTest, FreshSignerHasNoBundle) {
  RecordingManager manager;
  auto signer = *InMemorySigner::New(log::Logger(), manager);
  auto got = signer->Get(base::Context::Background());
  ASSERT_FALSE(got.has_value());
  // The messages of Get and Sign differ, but the kind is the same, so callers can test for a
  // missing bundle without comparing text.
  EXPECT_TRUE(got.error().Is<NotExistError>());
  EXPECT_EQ(got.error().message(), "no in memory certificate private key bundle set");
  auto tmpl = LeafTemplate(hours(1));
  auto signed_cert = signer->Sign(base::Context::Background(), tmpl, false);
  ASSERT_FALSE(signed_cert.has_value());
  EXPECT_TRUE(signed_cert.error().Is<NotExistError>());
  EXPECT_EQ(signed_cert.error().message(), "no crypto bundle available in memory");
  EXPECT_TRUE(
      signer->SignCRL(base::Context::Background(), pki::CRLTemplate{}).error().Is<NotExistError>());
  EXPECT_EQ(manager.Check("signer/inmemory").error().message(), "not ready");
  // Without a bundle WaitForReady blocks, so the short deadline is what ends the call, and its
  // error is passed on.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(10));
  EXPECT_TRUE(signer->WaitForReady(ctx).error().Is(base::DeadlineExceeded()));
  cancel();
}

TEST(InMemorySignerTest, StoreGetSignAndCleanup) {
  RecordingManager manager;
  auto signer = *InMemorySigner::New(log::Logger(), manager);
  const TestChain chain = MakeChain();
  // Store alone makes this signer ready: the check and WaitForReady pass without Start being
  // called.
  ASSERT_TRUE(signer->Store(base::Context::Background(), MakeBundle(chain, chain.key)).has_value());
  EXPECT_TRUE(manager.Check("signer/inmemory").has_value());
  EXPECT_TRUE(signer->WaitForReady(base::Context::Background()).has_value());
  // MakeBundle got no id here, so "id-1" is the one it fills in by default. The ownership test
  // passes its own ids.
  EXPECT_EQ((*signer->Get(base::Context::Background()))->certificate_id, "id-1");

  auto tmpl = LeafTemplate(hours(1));
  auto result = signer->Sign(base::Context::Background(), tmpl, false);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->bundle->certificate_id, "id-1");
  // The new certificate and the intermediate; the self-signed root is left out.
  auto pem_chain = pki::ParseCertificatePEM(result->pem);
  ASSERT_TRUE(pem_chain.has_value());
  ASSERT_EQ(pem_chain->size(), 2u);
  EXPECT_EQ((*pem_chain)[0].SubjectCommonName(), "leaf");
  EXPECT_EQ((*pem_chain)[1], chain.intermediate);

  // A CRL issued by the intermediate, signed by its key.
  const auto now = std::chrono::system_clock::now();
  auto crl =
      signer->SignCRL(base::Context::Background(), pki::CRLTemplate{1, now, now + hours(1), {}});
  ASSERT_TRUE(crl.has_value()) << crl.error().message();
  // d2i_X509_CRL moves the pointer it is given past the parsed bytes, so it gets a separate
  // variable. It returns null on malformed input, which the assertion below catches.
  const unsigned char* der = crl->data();
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> parsed(
      d2i_X509_CRL(nullptr, &der, static_cast<long>(crl->size())), X509_CRL_free);
  ASSERT_NE(parsed, nullptr);
  // X509_CRL_verify returns 1 for a good signature, 0 for a bad one and a negative number on
  // errors. Comparing with 1 matters, since a negative result would also count as true.
  EXPECT_EQ(X509_CRL_verify(parsed.get(), X509_get0_pubkey(chain.intermediate.x509())), 1);

  // Takes the signer back to its first state: Get again reports that nothing exists.
  ASSERT_TRUE(signer->Cleanup().has_value());
  EXPECT_TRUE(signer->Get(base::Context::Background()).error().Is<NotExistError>());
}

// The process-wide signer outlives an agent: once the stopping agent cleans it up, it
// is not ready, and WaitForReady holds the next agent's TLS managers back, until the
// next agent stores its bundle.
TEST(InMemorySignerTest, CleanupLowersReadinessUntilTheNextStore) {
  RecordingManager manager;
  auto signer = *InMemorySigner::New(log::Logger(), manager);
  const TestChain chain = MakeChain();
  // Starts waiting on a thread of its own before any bundle exists, so the Store below has to wake
  // a waiter that may already be blocked.
  auto waiter = std::async(std::launch::async,
                           [&] { return signer->WaitForReady(base::Context::Background()); });
  ASSERT_TRUE(signer->Cleanup().has_value());  // nothing held: the first waiter keeps waiting
  ASSERT_TRUE(signer->Store(base::Context::Background(), MakeBundle(chain, chain.key)).has_value());
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waiter.get().has_value());

  ASSERT_TRUE(signer->Cleanup().has_value());
  EXPECT_EQ(manager.Check("signer/inmemory").error().message(), "not ready");
  // A wait begun after the clean-up blocks again, although the signer has been ready before.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(10));
  EXPECT_TRUE(signer->WaitForReady(ctx).error().Is(base::DeadlineExceeded()));
  cancel();
  waiter = std::async(std::launch::async,
                      [&] { return signer->WaitForReady(base::Context::Background()); });
  // Still being blocked after 50 ms is the expected result here; the Store that follows releases
  // this second waiter.
  EXPECT_EQ(waiter.wait_for(milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(signer->Store(base::Context::Background(), MakeBundle(chain, chain.key)).has_value());
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waiter.get().has_value());
  EXPECT_TRUE(manager.Check("signer/inmemory").has_value());
  ASSERT_TRUE(signer->Cleanup().has_value());
}

// Storing B over A: B's BecomeOwner runs before B is visible (under the lock), and A's
// Cleanup runs after the lock is released; A's clean-up failing does not fail Store.
TEST(InMemorySignerTest, StoreFollowsTheOwnershipProtocol) {
  auto [logger, capture] = morwick::testing::CapturingLogger();
  RecordingManager manager;
  auto signer = *InMemorySigner::New(logger, manager);
  const TestChain chain = MakeChain();
  // Goes through the same Get as other readers, so it blocks while Store holds the lock. It gives
  // "none" when there is no bundle.
  auto get_id = [&] {
    auto got = signer->Get(base::Context::Background());
    return got ? (*got)->certificate_id : std::string("none");
  };

  bool a_cleaned = false;
  // The second argument of the fake key runs when its bundle takes over, the third when it is
  // cleaned up. A passes no take-over callback.
  auto a = std::make_shared<FakeDeviceKey>(chain.key, nullptr, [&]() -> base::Status {
    // Readers are not blocked any more and already see B.
    auto reader = std::async(std::launch::async, get_id);
    // The read runs on another thread with a time limit, so a lock still held by Store would show
    // up as a timeout and not as a deadlock.
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), "B");
    a_cleaned = true;
    return base::Fail("device gone");
  });
  ASSERT_TRUE(signer->Store(base::Context::Background(), MakeBundle(chain, a, "A")).has_value());

  // Declared outside the callback on purpose. The destructor of a future from std::async waits for
  // its task, so a local one would block inside BecomeOwner on a reader that needs the lock Store
  // is holding.
  std::future<std::string> reader_during_become_owner;
  auto b = std::make_shared<FakeDeviceKey>(
      chain.key,
      [&] {
        // Still under the lock: a reader has to wait, and then sees B.
        reader_during_become_owner = std::async(std::launch::async, get_id);
        EXPECT_EQ(reader_during_become_owner.wait_for(milliseconds(100)),
                  std::future_status::timeout);
      },
      nullptr);
  // Succeeds although A's clean-up returns "device gone". By then B is in place, and the error
  // goes to the log, where it is looked up below.
  ASSERT_TRUE(signer->Store(base::Context::Background(), MakeBundle(chain, b, "B")).has_value());
  EXPECT_EQ(reader_during_become_owner.get(), "B");
  // Checked right after Store, so the old bundle's clean-up must have run before Store returned.
  EXPECT_TRUE(a_cleaned);
  auto logged = capture->Find("failed to cleanup old bundle");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].is_error);
}

TEST(InMemorySignerTest, ProcessSignerIsSharedAcrossRuns) {
  RecordingManager first_run;
  RecordingManager second_run;
  auto first = ProcessInMemorySigner(log::Logger(), first_run);
  auto second = ProcessInMemorySigner(log::Logger(), second_run);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Compares pointers: the second call returns the existing signer even though it was given a
  // different manager.
  EXPECT_EQ(*first, *second);
  // Each run's readiness endpoint covers the signer.
  EXPECT_EQ(first_run.checks.count("signer/inmemory"), 1u);
  // The check has to be registered on every call, not just when the signer is created, or a later
  // run would report readiness without it.
  EXPECT_EQ(second_run.checks.count("signer/inmemory"), 1u);
  const TestChain chain = MakeChain();
  ASSERT_TRUE(
      (*first)->Store(base::Context::Background(), MakeBundle(chain, chain.key)).has_value());
  // Stored through the first pointer and read through the second, with the second run's check
  // passing as well.
  EXPECT_TRUE((*second)->Get(base::Context::Background()).has_value());
  EXPECT_TRUE(second_run.Check("signer/inmemory").has_value());
  // The signer stays alive after this test, so the bundle is removed for whatever uses it later in
  // the same process.
  ASSERT_TRUE((*second)->Cleanup().has_value());
}

}  // namespace
}  // namespace morwick::signer
