/*
 * Drives the Talvex bootstrap from construction to shutdown with an in-process control plane and
 * real key pairs on a SoftHSM token. A fetch reads the remote document, makes a key pair, sends a
 * CSR and polls until a chain arrives; the signer then takes over the bundle. The tests watch the
 * token's object count and the clean-ups reported to the control plane to see who owns a key pair
 * at each point. The last test also runs the metrics exporter on a fake clock, where the test
 * thread and the exporter share the control plane's records under its mutex.
 */
#include "bootstrap/talvex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "bootstrap/certificate_pending_error.h"
#include "keys/softhsm_token.h"
#include "log/global.h"
#include "pki/test_pki.h"
#include "signer/inmemory.h"
#include "signer/signer_fixture.h"
#include "testing/background.h"
#include "testing/log_capture.h"
#include "testing/squeeze.h"

namespace morwick::bootstrap {
namespace {

using morwick::testing::Squeeze;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The shared pointer carries EVP_PKEY_free as its deleter, so the key is released with its last
// holder.
std::shared_ptr<EVP_PKEY> NewRootKey() {
  return std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                   EVP_PKEY_free);
}

// A control plane in the process: issues every CSR under its own root, optionally
// after a number of pending answers, and records what Morwick reports.
class FakeControlPlane : public ClientInterface {
 public:
  FakeControlPlane() : root_key_(NewRootKey()) {
    X509* root = X509_new();
    // The field counts from zero, so 2 means an X.509 v3 certificate, the version that may carry
    // extensions.
    X509_set_version(root, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(root), 1);
    X509_gmtime_adj(X509_getm_notBefore(root), -3600);
    X509_gmtime_adj(X509_getm_notAfter(root), 3650L * 86400);
    X509_set_pubkey(root, root_key_.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(root), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fake root"), -1, -1, 0);
    // Subject and issuer are the same name, which makes the root self-issued; it is signed with
    // its own key below.
    X509_set_issuer_name(root, X509_get_subject_name(root));
    AddExtension(root, root, NID_basic_constraints, "critical,CA:TRUE");
    // Signing comes after the names, dates, key and extension are set, because the signature
    // covers them all.
    X509_sign(root, root_key_.get(), EVP_sha256());
    root_ = Cert(root);
    X509_free(root);

    document.id = "cfg-1";
    document.sub_ca_provider.name = "edge provider";
    document.sub_ca_provider.common_name = "issuer";
    document.sub_ca_provider.organization = "Example";
    document.sub_ca_provider.country = " ";  // blank: left out
    document.sub_ca_provider.key_algorithm = "EC_P256";
    // This is the remote half of the HSM settings; the path of the module comes from the local
    // configuration in the fixture.
    document.sub_ca_provider.pkcs11 =
        config::remote::PKCS11Configuration{true, "morwick", "", keys::testing::kUserPin, {}};
  }

  base::Result<config::remote::CAIssuerConfiguration> GetConfiguration(
      const base::Context&) override {
    std::lock_guard lock(mu);
    return document;
  }
  base::Result<std::vector<PKCS11InactiveIssuer>> GetPKCS11InactiveIssuers(
      const base::Context&) override {
    std::lock_guard lock(mu);
    return inactive;
  }
  base::Status RegisterPKCS11IssuerCleanups(const base::Context&,
                                            const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu);
    cleanups.insert(cleanups.end(), ids.begin(), ids.end());
    return base::Ok();
  }
  IssuanceResult RequestIntermediateCertificate(const base::Context&, std::string_view csr_pem,
                                                const keys::PKCS11KeyPairID& key_pair_id,
                                                std::optional<base::Duration>) override {
    std::lock_guard lock(mu);
    csrs.emplace_back(csr_pem);
    key_pair_ids.push_back(key_pair_id.String());
    // The CSR has just been recorded, so ids start at ica-1 and rise by one with each request,
    // refused ones included.
    const std::string id = "ica-" + std::to_string(csrs.size());
    // The id is returned along with the error, which lets the caller report a clean-up for a
    // request that failed. No pending entry is made for it.
    if (fail_request) return {id, base::Fail("E10001: refused")};
    pending_[id] = {std::string(csr_pem), pending_answers};
    // The request itself uses up one pending answer: with pending_answers at 3, the request and
    // two retrievals are pending and the third retrieval is issued.
    return Answer(id);
  }
  IssuanceResult RetrieveIntermediateCertificate(const base::Context&,
                                                 std::string_view pickup_id) override {
    std::lock_guard lock(mu);
    ++retrievals;
    return Answer(std::string(pickup_id));
  }
  base::Status SendIntermediateCertificateMetrics(const base::Context&, std::string_view id,
                                                  uint64_t long_lived, uint64_t short_lived,
                                                  uint64_t ultra_short_lived) override {
    std::lock_guard lock(mu);
    metrics.push_back(base::Sprintf("%s %d %d %d", id, long_lived, short_lived, ultra_short_lived));
    return base::Ok();
  }

  // Held by each overridden call. A test takes it as well when it reads the records while the
  // exporter is running.
  std::mutex mu;
  config::remote::CAIssuerConfiguration document;
  std::vector<PKCS11InactiveIssuer> inactive;
  std::vector<std::string> cleanups, csrs, key_pair_ids, metrics;
  int pending_answers = 0;  // pending answers before an issuance
  bool fail_request = false;
  int retrievals = 0;

 private:
  // With a null output pointer, i2d_X509 allocates the buffer itself, so it has to be given back
  // with OPENSSL_free after parsing.
  static pki::Certificate Cert(X509* x) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    auto cert = pki::Certificate::FromDer(std::span<const uint8_t>(der, len));
    OPENSSL_free(der);
    return *cert;
  }
  static void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, at the end of the list for -1, so the extension made here is
    // still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Expects the caller to hold mu, which is not recursive, so it must not lock again. An id
  // without an entry makes at() throw.
  IssuanceResult Answer(const std::string& id) {
    auto& [csr, remaining] = pending_.at(id);
    if (remaining > 0) {
      --remaining;
      return {id, base::Fail(NewCertificatePendingError({"Morwick", id, "PENDING"}))};
    }
    BIO* bio = BIO_new_mem_buf(csr.data(), static_cast<int>(csr.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    X509* root = X509_dup(root_.x509());
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    // The root has serial 1, so the first request gets 2.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(csrs.size() + 1));
    // Starting a minute in the past keeps the certificate valid at once, even if clocks differ
    // slightly.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    // Subject and public key are copied from the request, so the tests see in the certificate what
    // Talvex asked for.
    X509_set_subject_name(cert, X509_REQ_get_subject_name(req));
    X509_set_issuer_name(cert, X509_get_subject_name(root));
    EVP_PKEY* key = X509_REQ_get_pubkey(req);
    X509_set_pubkey(cert, key);
    EVP_PKEY_free(key);
    AddExtension(cert, root, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExtension(cert, root, NID_key_usage, "critical,keyCertSign,digitalSignature");
    X509_sign(cert, root_key_.get(), EVP_sha256());
    // The issued certificate comes first and the root last; the tests read the front as the
    // issuer's own.
    std::vector<pki::Certificate> chain = {Cert(cert), root_};
    X509_free(cert);
    X509_free(root);
    X509_REQ_free(req);
    return {id, chain};
  }

  std::shared_ptr<EVP_PKEY> root_key_;
  pki::Certificate root_;
  // Maps an id to its CSR and the number of pending answers still to give.
  std::map<std::string, std::pair<std::string, int>> pending_;
};

class TalvexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signer_ = *signer::InMemorySigner::New(log::Logger(), manager_);
    auto [logger, capture] = morwick::testing::CapturingLogger();
    capture_ = capture;
    logger_ = logger;
    // The placeholder is filled from the environment variable set below, giving node7-ca; followed
    // by the remote common name, the subject becomes "node7-ca issuer".
    config_.csr = config::BootstrapTalvexCSR{"{MORWICK_TEST_NODE}-ca"};
    config_.pkcs11 = config::BootstrapPKCS11{keys::testing::kSoftHsmModule};
    setenv("MORWICK_TEST_NODE", "node7", 1);
  }
  std::shared_ptr<Talvex> Make(const base::Clock& clock = base::SystemClock()) {
    auto made =
        NewTalvex(logger_, config_, manager_, signer_,
                  std::make_shared<signer::TalvexMetricsCollector>(), control_plane_, clock);
    // A fatal gtest assertion cannot be used in a function that returns a value, so a failure is
    // only recorded here.
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return std::dynamic_pointer_cast<Talvex>(*made);
  }
  // Key objects on the token, counted by an independent reader.
  int TokenObjects() { return tokens_.Objects(); }

  // Declared first and therefore destroyed last, after the signer that may still hold a key pair
  // on the token.
  keys::testing::SoftHsmTokens tokens_;
  signer::testing::RecordingManager manager_;
  std::shared_ptr<signer::InMemorySigner> signer_;
  std::shared_ptr<FakeControlPlane> control_plane_ = std::make_shared<FakeControlPlane>();
  log::Logger logger_;
  std::shared_ptr<morwick::testing::LogCapture> capture_;
  config::BootstrapTalvex config_;
};

TEST_F(TalvexTest, ConstructionChecksTheInstanceNamingAndRegisters) {
  // A name made only of spaces counts as missing, just like an empty one.
  for (const std::string naming : {"", "  "}) {
    config::BootstrapTalvex config = config_;
    config.csr->instance_naming = naming;
    auto made = NewTalvex(logger_, config, manager_, signer_, nullptr, control_plane_);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), "issuer CSR instanceNaming must be specified");
  }
  auto talvex = Make();
  // The count covers the whole test, so neither the signer nor the two refused constructions have
  // left a runnable behind.
  EXPECT_EQ(manager_.runnables.size(), 1u);
  const auto check = manager_.Check("agent_sendMetrics");
  // The check stays unready until a fetch has succeeded; construction alone is not enough.
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().message(), "not ready");
}

TEST_F(TalvexTest, PendingThenIssuedGivesABundleWhoseKeyLivesOnTheToken) {
  control_plane_->pending_answers = 3;  // the request, then two retrievals, are pending
  auto talvex = Make();
  auto [cleaner, run_cleanups] = keys::NewCleaner();
  // Polling logs through the caller's logger.
  auto bundle = talvex->Fetch(log::NewContext(base::Context::Background(), logger_), *cleaner);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  EXPECT_EQ(control_plane_->retrievals, 3);
  // Two of the three retrievals were pending, and each of those logs one retry; the pending answer
  // to the request itself is not logged this way.
  EXPECT_EQ(capture_->Find("certificate is not ready yet, will retry").size(), 2u);
  const auto issued = capture_->Find("issued intermediate certificate");
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].values.at("id"), "ica-1");
  EXPECT_EQ(issued[0].values.at("pickupID"), "ica-1");
  EXPECT_EQ(bundle->certificate_bundle->certificate_id, "ica-1");
  EXPECT_EQ(bundle->certificate_bundle->certificate.front().SubjectCommonName(), "node7-ca issuer");
  EXPECT_TRUE(manager_.Check("agent_sendMetrics").has_value());
  ASSERT_EQ(control_plane_->key_pair_ids.size(), 1u);
  EXPECT_FALSE(control_plane_->key_pair_ids[0].empty());
  // A key pair counts as two objects, the public and the private key.
  EXPECT_EQ(TokenObjects(), 2);

  // The request, read by OpenSSL: subject without blank values, two critical extensions.
  std::string text;
  pki::testing::TempDir dir;
  keys::testing::RunCommand(
      "openssl req -noout -text -in " + dir.Write("req.pem", control_plane_->csrs[0]), &text);
  EXPECT_THAT(text, HasSubstr("O = Example, CN = node7-ca issuer"));
  // Both extensions critical: CA with path length 0, and digital signature plus certificate sign.
  EXPECT_THAT(Squeeze(text), HasSubstr("BasicConstraints:criticalCA:TRUE,pathlen:0"));
  // Squeezing the text first keeps the comparison independent of how openssl lays out its lines.
  EXPECT_THAT(Squeeze(text), HasSubstr("KeyUsage:criticalDigitalSignature,CertificateSign"));

  // Stored, the bundle is owned by the signer: the fetch's clean-ups leave it alone.
  ASSERT_TRUE(signer_->Store(base::Context::Background(), *bundle).has_value());
  run_cleanups();
  EXPECT_EQ(TokenObjects(), 2);
  EXPECT_TRUE(control_plane_->cleanups.empty());
  // Released, the key pair is destroyed and its clean-up reported.
  ASSERT_TRUE(signer_->Cleanup().has_value());
  EXPECT_EQ(TokenObjects(), 0);
  EXPECT_THAT(control_plane_->cleanups, ElementsAre("ica-1"));
}

TEST_F(TalvexTest, AFailedRequestLeavesNoKeyPairAndReportsTheCleanup) {
  control_plane_->fail_request = true;
  auto talvex = Make();
  auto [cleaner, run_cleanups] = keys::NewCleaner();
  auto bundle = talvex->Fetch(base::Context::Background(), *cleaner);
  ASSERT_FALSE(bundle.has_value());
  EXPECT_EQ(bundle.error().message(), "E10001: refused");
  // The key pair exists before the request is sent, so it outlives the failure until the clean-ups
  // run.
  EXPECT_EQ(TokenObjects(), 2);
  run_cleanups();
  EXPECT_EQ(TokenObjects(), 0);
  EXPECT_THAT(control_plane_->cleanups, ElementsAre("ica-1"));
  // A failed fetch must not make the check ready.
  EXPECT_FALSE(manager_.Check("agent_sendMetrics").has_value());
}

// HSM signing needs both halves: enabled in the remote document, and a local pkcs11 section with a
// library path. Each case takes away one of these.
TEST_F(TalvexTest, HSMSettingsAreRequired) {
  struct Case {
    bool signing_enabled;
    std::optional<config::BootstrapPKCS11> local;
    std::string message;
  };
  const std::vector<Case> cases = {
      {false, config::BootstrapPKCS11{keys::testing::kSoftHsmModule},
       "HSM signing must be enabled"},
      {true, std::nullopt,
       "HSM is set to 'required' on the Morwick Sub CA provider \"edge provider\", but the "
       "configuration is missing the required 'pkcs11' field"},
      {true, config::BootstrapPKCS11{""},
       "HSM is set to 'required' on the Morwick Sub CA provider edge provider, but the "
       "configuration is missing the required 'pkcs11.clientLibraryPath' field"},
  };
  for (const Case& c : cases) {
    control_plane_->document.sub_ca_provider.pkcs11->signing_enabled = c.signing_enabled;
    config_.pkcs11 = c.local;
    auto talvex = Make();
    auto [cleaner, run_cleanups] = keys::NewCleaner();
    auto bundle = talvex->Fetch(base::Context::Background(), *cleaner);
    ASSERT_FALSE(bundle.has_value());
    EXPECT_EQ(bundle.error().message(), c.message);
    run_cleanups();
  }
  // The refusals come before a CSR is sent, so no request reaches the control plane in any of the
  // cases.
  EXPECT_TRUE(control_plane_->csrs.empty());
}

TEST_F(TalvexTest, ExporterReportsEveryMinuteAndReleasesEverythingOnStop) {
  // Declared before talvex, so it is still alive when the instances given a reference to it are
  // destroyed.
  base::FakeClock clock;
  auto talvex = Make(clock);
  {
    // Stopped before the first bundle: the exporter says why.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    auto stopped = talvex->Start(ctx);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "waiting for metrics exporter ready: context canceled");
  }

  // The real run uses a new instance; the end of this test shows that Fetch is refused once a run
  // has been stopped.
  talvex = Make(clock);
  auto [cleaner, run_cleanups] = keys::NewCleaner();
  auto bundle = talvex->Fetch(base::Context::Background(), *cleaner);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  ASSERT_TRUE(signer_->Store(base::Context::Background(), *bundle).has_value());
  run_cleanups();
  // An earlier run's key pair, declared inactive, is deleted at start.
  tokens_.Tool("--keypairgen --key-type EC:prime256v1 --label old --id " +
               base::HexEncode(std::string_view("old-pair")));
  // The entry names the pair by its raw id, while the tool above was given the same bytes in hex.
  control_plane_->inactive = {{"ica-0", "old-pair"}};
  // Two objects belong to the stored bundle and two to the old pair.
  EXPECT_EQ(TokenObjects(), 4);

  {
    morwick::testing::Background run(talvex);
    // Waits up to about ten seconds for the exporter to sleep on the fake clock. By then its
    // start-up deletions are done, and the time advanced below meets a sleeper.
    for (int i = 0; i < 10000 && clock.Sleepers() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(TokenObjects(), 2);
    EXPECT_THAT(control_plane_->cleanups, ElementsAre("ica-0"));
    clock.Advance(std::chrono::seconds(60));
    for (int i = 0; i < 10000; ++i) {
      {
        // The lock has its own scope so that it is released before sleeping; otherwise the
        // exporter could be kept from adding its report.
        std::lock_guard lock(control_plane_->mu);
        if (!control_plane_->metrics.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_THAT(control_plane_->metrics, ElementsAre("ica-1 0 0 0"));  // idle: zeros
    EXPECT_TRUE(run.Stop().has_value());
  }
  // The clock was moved only once, so the second report comes from stopping.
  EXPECT_THAT(control_plane_->metrics, ElementsAre("ica-1 0 0 0", "ica-1 0 0 0"));
  EXPECT_EQ(TokenObjects(), 0);
  // Stopping also destroys the current key pair and reports it, after the old one from start-up,
  // and the signer is left without a bundle.
  EXPECT_THAT(control_plane_->cleanups, ElementsAre("ica-0", "ica-1"));
  EXPECT_FALSE(signer_->Get(base::Context::Background()).has_value());
  auto after = talvex->Fetch(base::Context::Background(), *cleaner);
  ASSERT_FALSE(after.has_value());
  // Once the run has stopped, a fetch is refused, so no new key pair can appear after the final
  // release.
  EXPECT_EQ(after.error().message(), "shutting down");
}

}  // namespace
}  // namespace morwick::bootstrap
