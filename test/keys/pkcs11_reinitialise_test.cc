#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/openssl.h"
#include "keys/digest.h"
#include "keys/generate.h"
#include "keys/pkcs11_client.h"
#include "keys/softhsm_token.h"
#include "pkcs11/fake_pkcs11.h"
#include "testing/log_capture.h"

namespace morwick::keys {
namespace {

using namespace std::chrono_literals;
namespace fake = fakes::pkcs11;

struct Fault {
  std::string function;
  int count;
  CK_RV rv;
};

// A client on the fault-injecting module in front of a fresh SoftHSM2 token, with as
// many sessions as the parameter says and one P-256 key pair generated before any
// fault. One caller at a time always gets the same session, so that the tests that
// count calls hold for every pool size.
class ReinitialiseTest : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    fake::Reset();
    auto [logger, capture] = morwick::testing::CapturingLogger();
    capture_ = capture;
    ClientOptions options;
    options.driver_path = fake::ModulePath();
    options.partition_label = "morwick";
    options.signing_enabled = true;
    options.instance_name = "intermediate.example.com";
    options.sessions = GetParam();
    auto client = Client::New(options, testing::kUserPin, logger);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_ = std::move(*client);
    auto key = client_->GenerateECKey(Curve::kP256, nullptr);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    key_ = *key;
    fake::Reset();
  }

  void TearDown() override {
    fake::Reset();
    if (!client_) return;
    if (key_) (void)key_->Cleanup();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto closed = client_->CloseSession(ctx);
    EXPECT_TRUE(closed.has_value()) << closed.error().message();
    cancel();
  }

  static void Plan(const std::vector<Fault>& faults) {
    fake::Reset();
    for (const Fault& f : faults) fake::FailNext(f.function, f.count, f.rv);
  }

  // Signs a digest with `key` and checks the signature with OpenSSL.
  static base::Status SignAndVerify(const Signer& key) {
    const std::vector<uint8_t> digest =
        Digest(Hash::kSHA256, std::vector<uint8_t>{1, 2, 3}).value();
    auto signature = key.Sign(digest, SignerOpts{Hash::kSHA256});
    if (!signature) return std::unexpected(signature.error());
    base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.Public().pkey(), nullptr));
    if (EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), HashMd(Hash::kSHA256)) != 1 ||
        EVP_PKEY_verify(ctx.get(), signature->data(), signature->size(), digest.data(),
                        digest.size()) != 1) {
      return base::Fail("signature does not verify");
    }
    return base::Ok();
  }

  std::shared_ptr<morwick::testing::LogCapture> capture_;
  testing::SoftHsmTokens tokens_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<CleanableSigner> key_;
};

// A sign on a dead session is retried once on a new session, which finds the key
// again by CKA_ID and class; a failure on a live session is returned unchanged.
TEST_P(ReinitialiseTest, SignRetriesOnceOnlyOnADeadSession) {
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    std::string error;  // empty: the sign succeeds
    int new_sessions;
    bool logged_dead;
  };
  const Case cases[] = {
      {"removed device", {{"C_Sign", 1, CKR_DEVICE_REMOVED}}, "", 1, true},
      {"token not present", {{"C_Sign", 1, CKR_TOKEN_NOT_PRESENT}}, "", 1, true},
      {"device error on init", {{"C_SignInit", 1, CKR_DEVICE_ERROR}}, "", 1, true},
      {"module reset", {{"C_Sign", 1, CKR_CRYPTOKI_NOT_INITIALIZED}}, "", 1, true},
      {"retry fails too",
       {{"C_Sign", 2, CKR_DEVICE_REMOVED}},
       "pkcs11: 0x32: CKR_DEVICE_REMOVED",
       1,
       true},
      {"mechanism invalid on a live session",
       {{"C_SignInit", 1, CKR_MECHANISM_INVALID}},
       "pkcs11: 0x70: CKR_MECHANISM_INVALID",
       0,
       false},
      {"stale handle on a live session",
       {{"C_Sign", 1, CKR_SESSION_HANDLE_INVALID}},
       "pkcs11: 0xB3: CKR_SESSION_HANDLE_INVALID",
       0,
       false},
      {"session info lost",
       {{"C_Sign", 1, CKR_SESSION_HANDLE_INVALID}, {"C_GetSessionInfo", 1, CKR_SESSION_CLOSED}},
       "",
       1,
       true},
      {"token info lost",
       {{"C_Sign", 1, CKR_FUNCTION_FAILED}, {"C_GetTokenInfo", 1, CKR_TOKEN_NOT_RECOGNIZED}},
       "",
       1,
       true},
      {"reopening fails",
       {{"C_Sign", 1, CKR_DEVICE_REMOVED}, {"C_OpenSession", 1, CKR_SLOT_ID_INVALID}},
       "failed to reinitialise session: failed to open session on slot: pkcs11: 0x3: "
       "CKR_SLOT_ID_INVALID",
       1,
       true},
      // No session opens on the module any more: it is initialised again.
      {"module lost",
       {{"C_Sign", 1, CKR_DEVICE_REMOVED}, {"C_OpenSession", 1, CKR_CRYPTOKI_NOT_INITIALIZED}},
       "",
       2,
       true},
      // Its finalisation fails and leaves it initialised, which initialising it again
      // reports: it is used as it is.
      {"module left initialised",
       {{"C_Sign", 1, CKR_DEVICE_REMOVED},
        {"C_OpenSession", 1, CKR_CRYPTOKI_NOT_INITIALIZED},
        {"C_Finalize", 1, CKR_FUNCTION_FAILED}},
       "",
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan(c.faults);
    const size_t logged_before = capture_->Find("verify HSM session is alive").size();
    auto status = SignAndVerify(*key_);
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().message();
      if (c.new_sessions > 0) {
        EXPECT_GE(fake::Calls("C_FindObjectsInit"), 1) << "key not searched by CKA_ID and class";
      }
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.error);
    }
    EXPECT_EQ(fake::Calls("C_OpenSession"), c.new_sessions);
    auto logged = capture_->Find("verify HSM session is alive");
    ASSERT_EQ(logged.size(), logged_before + 1);
    EXPECT_EQ(logged.back().is_error, c.logged_dead);

    // Whatever happened, the next sign works (after a failed reopening it opens anew).
    fake::Reset();
    EXPECT_TRUE(SignAndVerify(*key_).has_value());
  }
}

// Faults written to the module's control file while the client runs, as a device
// that restarts: every session is closed under the client and every signature fails
// while the fault stands; once it is lifted the next signature opens a session, logs
// in again and succeeds, and so does every later one.
TEST_P(ReinitialiseTest, RecoversWhenTheDeviceDropsEverySession) {
  const std::string control = tokens_.dir() + "/control";
  fake::WatchControlFile(control);
  std::ofstream(control) << "close-sessions 1\nfail C_Sign 0x30  # CKR_DEVICE_ERROR\n";
  for (int i = 0; i < 3; ++i) {
    auto status = SignAndVerify(*key_);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "pkcs11: 0x30: CKR_DEVICE_ERROR");
  }
  EXPECT_GE(fake::Calls("C_OpenSession"), 1);
  // Lifted; the tag is unchanged, so the sessions are not closed once more.
  std::ofstream(control) << "close-sessions 1\n";
  const int logins = fake::Calls("C_Login");
  for (int i = 0; i < 2 * static_cast<int>(GetParam()); ++i) {
    auto status = SignAndVerify(*key_);
    EXPECT_TRUE(status.has_value()) << status.error().message();
  }
  EXPECT_EQ(fake::Calls("C_Login"), logins) << "logged in again although no session was lost";

  // Closing reports only the sessions that the device closed and nothing used again.
  ASSERT_TRUE(key_->Cleanup().has_value());
  key_.reset();
  auto closed = client_->CloseSession(base::Context::Background());
  client_.reset();
  if (!closed) {
    std::istringstream lines(closed.error().message());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line, "failed to close session: pkcs11: 0xB3: CKR_SESSION_HANDLE_INVALID");
    }
  }
}

// Key pairs made before a replacement keep working after it, and a generation that
// hits a removed device is made on the new session.
TEST_P(ReinitialiseTest, KeysSurviveReplacement) {
  Plan({{"C_GenerateKeyPair", 1, CKR_DEVICE_REMOVED}});
  auto fresh = client_->GenerateRSAKey(2048, nullptr);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fake::Calls("C_OpenSession"), 1);
  EXPECT_TRUE(SignAndVerify(**fresh).has_value());
  EXPECT_TRUE(SignAndVerify(*key_).has_value());
  // The older key was searched once on the new session, not on every use.
  fake::Reset();
  EXPECT_TRUE(SignAndVerify(*key_).has_value());
  EXPECT_EQ(fake::Calls("C_FindObjectsInit"), 0);
  ASSERT_TRUE((*fresh)->Cleanup().has_value());
  EXPECT_EQ(client_->DeleteObjectsByID((*fresh)->PKCS11KeyPairID()).found, 0);
}

// A retried DestroyObjectsByID reports the objects found by both runs.
TEST_P(ReinitialiseTest, DestroyObjectsByIDCountsBothRuns) {
  auto doomed = client_->GenerateECKey(Curve::kP384, nullptr).value();
  Plan({{"C_DestroyObject", 1, CKR_FUNCTION_FAILED}, {"C_GetSessionInfo", 1, CKR_DEVICE_REMOVED}});
  auto result = client_->DeleteObjectsByID(doomed->PKCS11KeyPairID());
  EXPECT_TRUE(result.status.has_value()) << result.status.error().message();
  EXPECT_EQ(result.found, 3);
  EXPECT_EQ(fake::Calls("C_OpenSession"), 1);
  EXPECT_EQ(client_->DeleteObjectsByID(doomed->PKCS11KeyPairID()).found, 0);
  // Its own clean-up now finds nothing to destroy, and still counts as done.
  auto cleaned = doomed->Cleanup();
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_NE(cleaned.error().message().find("failed to delete private key for handle " +
                                           doomed->PKCS11KeyPairID().String() +
                                           "[CKO_PRIVATE_KEY]: failed to find objects with "
                                           "CKA_ID attribute value"),
            std::string::npos)
      << cleaned.error().message();
}

// A key signs through one copy of itself in the session, made at its first signature
// and destroyed with the key; a module that refuses the copy signs with the token
// object, which is then destroyed only once.
TEST_P(ReinitialiseTest, SigningCopyIsMadeOnceAndGoesWithTheKey) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "copy refused" : "copied");
    auto key = client_->GenerateECKey(Curve::kP256, nullptr).value();
    Plan(refused ? std::vector<Fault>{{"C_CopyObject", 1, CKR_ACTION_PROHIBITED}}
                 : std::vector<Fault>{});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(SignAndVerify(*key).has_value());
    EXPECT_EQ(fake::Calls("C_CopyObject"), 1);
    auto cleaned = key->Cleanup();
    ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message();
    EXPECT_EQ(fake::Calls("C_DestroyObject"), refused ? 2 : 3);
  }
  // Deleting by CKA_ID takes the copy along too, and counts only token objects.
  auto key = client_->GenerateECKey(Curve::kP384, nullptr).value();
  ASSERT_TRUE(SignAndVerify(*key).has_value());
  fake::Reset();
  auto deleted = client_->DeleteObjectsByID(key->PKCS11KeyPairID());
  ASSERT_TRUE(deleted.status.has_value()) << deleted.status.error().message();
  EXPECT_EQ(deleted.found, 2);
  EXPECT_EQ(fake::Calls("C_DestroyObject"), 3);
  (void)key->Cleanup();  // finds nothing left, and releases the key for CloseSession
}

// Callers that fail together on one dead session share a single replacement.
TEST_P(ReinitialiseTest, ConcurrentCallersShareOneReplacement) {
  auto rsa = client_->GenerateRSAKey(2048, nullptr).value();
  Plan({{"C_Sign", 1, CKR_DEVICE_REMOVED}});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (auto s = SignAndVerify(t % 2 == 0 ? *key_ : *rsa); !s) {
          ADD_FAILURE() << s.error().message();
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake::Calls("C_OpenSession"), 1);
  ASSERT_TRUE(rsa->Cleanup().has_value());
}

// Requests that cannot succeed are refused before the token is asked.
TEST_P(ReinitialiseTest, InvalidRequestsDoNotTouchTheToken) {
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string error;
  };
  auto status_of = [](auto result) -> base::Status {
    if (result) return base::Ok();
    return std::unexpected(result.error());
  };
  const Case cases[] = {
      {"RSA 512", [&] { return status_of(client_->GenerateRSAKey(512, nullptr)); },
       "invalid RSA key size of 512, key size must be between 1024-4098"},
      {"RSA 4099", [&] { return status_of(client_->GenerateRSAKey(4099, nullptr)); },
       "invalid RSA key size of 4099, key size must be between 1024-4098"},
      {"no curve", [&] { return status_of(client_->GenerateECKey(Curve::kNone, nullptr)); },
       "unsupported elliptic curve"},
      {"Ed25519",
       [&] {
         return status_of(
             GeneratePrivateKey(KeyConfig::kED25519, {WithPKCS11(client_.get(), nullptr)}));
       },
       "pkcs11 does not support ED25519"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = c.call();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.error);
  }
  EXPECT_EQ(fake::Calls("C_GenerateKeyPair"), 0);
}

// After Close every operation fails and no session is opened again, even when the
// device looks removed.
TEST_P(ReinitialiseTest, AfterCloseEveryOperationFails) {
  ASSERT_TRUE(key_->Cleanup().has_value());
  ASSERT_TRUE(client_->CloseSession(base::Context::Background()).has_value());
  Plan({{"C_Sign", 5, CKR_DEVICE_REMOVED}});
  std::vector<base::Error> errors;
  if (auto s = key_->Sign(std::vector<uint8_t>(32, 1), SignerOpts{Hash::kSHA256}); !s) {
    errors.push_back(s.error());
  }
  if (auto s = client_->GenerateECKey(Curve::kP256, nullptr); !s) errors.push_back(s.error());
  if (auto s = client_->GenerateRSAKey(2048, nullptr); !s) errors.push_back(s.error());
  if (auto s = client_->DeleteObjectsByID(key_->PKCS11KeyPairID()).status; !s) {
    errors.push_back(s.error());
  }
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& error : errors) {
    EXPECT_EQ(error.message(), "pkcs11 session has been closed");
    EXPECT_TRUE(error.Is(ErrSessionHasBeenClosed()));
  }
  auto cleanup = key_->Cleanup();
  ASSERT_FALSE(cleanup.has_value());
  EXPECT_TRUE(cleanup.error().Is(ErrSessionHasBeenClosed()));
  EXPECT_EQ(fake::Calls("C_OpenSession"), 0);
  EXPECT_EQ(fake::Calls("C_Sign"), 0);
}

// A dead session is replaced while the others sign: the failing signature meets the
// others in flight, and only its own session is closed and opened again; the module
// is neither finalised nor initialised again.
TEST_P(ReinitialiseTest, OneSessionIsReplacedWhileOthersSign) {
  const int signers = static_cast<int>(GetParam());
  Plan({{"C_Sign", 1, CKR_DEVICE_REMOVED}});
  fake::GatherSigns(signers);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < signers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (auto s = SignAndVerify(*key_); !s) {
          ADD_FAILURE() << s.error().message();
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(fake::SignsGathered()) << "the signatures did not run at once";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake::Calls("C_CloseSession"), 1);
  EXPECT_EQ(fake::Calls("C_OpenSession"), 1);
  EXPECT_EQ(fake::Calls("C_Finalize"), 0);
  EXPECT_EQ(fake::Calls("C_Initialize"), 0);
}

// Signing, generation and destruction run concurrently on every session of the pool:
// as many signatures as sessions are in flight at once, every signature verifies,
// and a key destroyed through one session signs no more through any other.
TEST_P(ReinitialiseTest, ConcurrentSigningUsesEverySession) {
  const int sessions = static_cast<int>(GetParam());
  auto rsa = client_->GenerateRSAKey(2048, nullptr).value();
  fake::GatherSigns(sessions);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < sessions; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (auto s = SignAndVerify(t % 2 == 0 ? *key_ : *rsa); !s) {
          ADD_FAILURE() << s.error().message();
          ++failures;
        }
      }
    });
  }
  // Meanwhile key pairs come and go; each signs once on some session, and after its
  // clean-up no session signs with it.
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      auto key = client_->GenerateECKey(Curve::kP256, nullptr);
      if (!key) {
        ADD_FAILURE() << key.error().message();
        continue;
      }
      EXPECT_TRUE(SignAndVerify(**key).has_value());
      EXPECT_TRUE((*key)->Cleanup().has_value());
      EXPECT_FALSE(SignAndVerify(**key).has_value()) << "a destroyed key still signs";
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(fake::SignsGathered()) << "fewer signatures than sessions ran at once";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake::Calls("C_OpenSession"), 0);
  ASSERT_TRUE(rsa->Cleanup().has_value());
}

// The module forgets the handles of private objects, and the session copies of keys,
// when the user is logged out: here another session of the process logs out and in
// again (SoftHSM2 does the same to every handle of a slot when its last session
// closes while another thread opens the next one). The next signature drops what its
// session kept for the key, finds the key again by CKA_ID and class, copies it and
// signs, on the same session; so does every later one, without searching again.
TEST_P(ReinitialiseTest, ForgottenHandlesAreFoundAgain) {
  ASSERT_TRUE(SignAndVerify(*key_).has_value());  // the session's signing copy is made
  CK_FUNCTION_LIST* f = nullptr;
  ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
  CK_SLOT_ID slots[8];
  CK_ULONG count = std::size(slots);
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
  CK_SESSION_HANDLE other = 0;
  for (CK_ULONG i = 0; i < count && other == 0; ++i) {
    CK_TOKEN_INFO info{};
    if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    label.erase(label.find_last_not_of(' ') + 1);
    if (label != "morwick") continue;
    ASSERT_EQ(
        f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &other),
        CKR_OK);
  }
  ASSERT_NE(other, 0u) << "no slot holds the token";
  ASSERT_EQ(f->C_Logout(other), CKR_OK);
  std::string pin(testing::kUserPin);
  ASSERT_EQ(f->C_Login(other, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()),
            CKR_OK);
  ASSERT_EQ(f->C_CloseSession(other), CKR_OK);

  fake::Reset();
  auto status = SignAndVerify(*key_);
  EXPECT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(fake::Calls("C_OpenSession"), 0) << "the session was replaced";
  EXPECT_EQ(fake::Calls("C_FindObjectsInit"), 1);
  EXPECT_EQ(fake::Calls("C_CopyObject"), 1);
  fake::Reset();
  EXPECT_TRUE(SignAndVerify(*key_).has_value());
  EXPECT_EQ(fake::Calls("C_FindObjectsInit"), 0);
  EXPECT_EQ(fake::Calls("C_CopyObject"), 0);
}

INSTANTIATE_TEST_SUITE_P(PoolSizes, ReinitialiseTest, ::testing::Values(1, 8),
                         [](const auto& info) { return "Sessions" + std::to_string(info.param); });

// The pool has the size asked for (twice the processors when none is), at most what
// the token allows.
TEST(PKCS11PoolSizeTest, TokenLimitsThePool) {
  struct Case {
    size_t asked;
    unsigned long token_limit;  // 0: none
    int opened;
  };
  const int by_default = static_cast<int>(PKCS11SessionWithReinitialise::DefaultSize());
  const Case cases[] = {
      {0, 0, by_default}, {8, 0, 8}, {8, 3, 3}, {0, 1, 1}, {1, 4, 1},
  };
  testing::SoftHsmTokens tokens;
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("asked %d, token limit %d", c.asked, c.token_limit));
    fake::Reset();
    fake::LimitSessions(c.token_limit);
    auto [logger, capture] = morwick::testing::CapturingLogger();
    ClientOptions options;
    options.driver_path = fake::ModulePath();
    options.partition_label = "morwick";
    options.signing_enabled = true;
    options.sessions = c.asked;
    auto client = Client::New(options, testing::kUserPin, logger);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ(fake::Calls("C_OpenSession"), c.opened);
    auto opened = capture->Find("opened pkcs11 sessions");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].values["sessions"], std::to_string(c.opened));
    EXPECT_TRUE((*client)->CloseSession(base::Context::Background()).has_value());
    EXPECT_EQ(fake::Calls("C_CloseSession"), c.opened);
    EXPECT_EQ(fake::Calls("C_Logout"), 1);
    EXPECT_EQ(fake::Calls("C_Finalize"), 1);
  }
  fake::Reset();
}

}  // namespace
}  // namespace morwick::keys
