/*
 * Runs the Kova client against an emulator and checks issuance, token reuse, retries, error texts
 * and what reaches the logs. The fixture writes a private key to a temporary directory and hands
 * the emulator its public half. A test first adjusts options_, then starts the emulator, then
 * builds a client, because the client takes its address and root certificate from the running
 * emulator. Injected faults alter later answers, while recorded requests and counters show what
 * was sent. The tests outside the fixture cover fault parsing, section checks, signing algorithms
 * and URL building without an emulator.
 */
#include "bootstrap/kova_client.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "bootstrap/certificate_pending_error.h"
#include "bootstrap/kova_assertion.h"
#include "bootstrap/kova_token_source.h"
#include "fakes/kova/kova_emulator.h"
#include "keys/in_memory_key.h"
#include "log/global.h"
#include "testing/log_capture.h"
#include "testing/written_text.h"
#include "transport/http_response_error.h"
#include "transport/talvex_clients.h"

namespace morwick::bootstrap::kova {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Sleeps of the retry layer return at once and are recorded.
class RecordingClock : public base::Clock {
 public:
  // Time itself stays real; only the sleeping is replaced.
  base::TimePoint Now() const override { return base::SystemClock().Now(); }
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    // False reports that the context has ended, the same answer a cancelled sleep gives on the
    // fake clock.
    return !ctx.Done();
  }
  std::vector<base::Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  // Mutable because Sleep is const in the clock interface and still has to record its argument.
  // The mutex guards the list against sleeps from several threads.
  mutable std::mutex mu_;
  mutable std::vector<base::Duration> sleeps_;
};

// The null cipher writes the key unencrypted, so it loads without a passphrase.
std::string KeyPem(EVP_PKEY* key) {
  return testing::WrittenText(
      [&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string CsrPem(EVP_PKEY* key, const std::string& cn) {
  base::X509ReqPtr req(X509_REQ_new());
  // Points into the request, which keeps ownership, so the entry added below changes the request
  // directly and the name must not be freed.
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key);
  // Signing comes last because the signature covers the subject and the public key set above.
  X509_REQ_sign(req.get(), key, EVP_sha256());
  return testing::WrittenText([&](BIO* bio) { PEM_write_bio_X509_REQ(bio, req.get()); });
}

using Body = fakes::kova::Fault::Body;

// With the defaults the emulator's own answer goes out unchanged: status 0 and a normal body
// override nothing, so a fault can consist of a delay alone. count is the number of matching
// requests it applies to.
fakes::kova::Fault MakeFault(std::string path, int status = 0, Body body = Body::kNormal,
                             std::string text = "", base::Duration delay = {}, int count = 1) {
  fakes::kova::Fault fault;
  fault.path = std::move(path);
  fault.status = status;
  fault.body = body;
  fault.text = std::move(text);
  fault.delay = delay;
  fault.count = count;
  return fault;
}

class KovaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep tests that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() /
           base::Sprintf("kova_client_test_%d_%s", ::getpid(),
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    key_.reset(EVP_EC_gen("P-256"));
    key_path_ = (dir_ / "sa.pem").string();
    // The temporary stream closes at the end of this statement, so the key is completely written
    // before a client reads it.
    std::ofstream(key_path_) << KeyPem(key_.get());
    client_id_ = base::Uuid::NewV4();
    options_.state_dir = (dir_ / "state").string();
    options_.client_id = client_id_;
    // The public half of the key in sa.pem, which lets the emulator check what the client signs
    // with the private half.
    options_.client_public_key = keys::PublicKey::Share(key_.get());
    // With 2, the request itself answers REQUESTED, the first retrieval PENDING, and the second
    // retrieval returns the chain.
    options_.pending_polls = 2;
  }
  void TearDown() override {
    // The emulator goes first, since its state directory lies inside the one removed next.
    emulator_.reset();
    fs::remove_all(dir_);
  }

  void StartEmulator() {
    auto emulator = fakes::kova::Emulator::Start(options_);
    ASSERT_TRUE(emulator.has_value()) << emulator.error().message();
    emulator_ = std::move(*emulator);
  }

  // An empty url stands for the emulator's address, so the emulator must already be running in
  // that case.
  config::BootstrapKova Section(std::string url = "") {
    config::BootstrapKova section;
    section.url = url.empty() ? emulator_->BaseURL() : url;
    section.auth = config::BootstrapKovaAuth{{key_path_}, client_id_};
    return section;
  }

  // Two clocks are at work: retry_clock_ serves the transport's waits between attempts, while the
  // clock argument goes to the client and governs token expiry. Both are handed over by address or
  // reference and have to outlive the client.
  std::shared_ptr<ClientInterface> Client(const base::Clock& clock = base::SystemClock(),
                                          std::string url = "") {
    transport::TalvexClientsOptions options;
    // The emulator's certificate chains to its own root, which the transport would not otherwise
    // know.
    options.root_pem = emulator_->RootPEM();
    options.clock = &retry_clock_;
    auto clients = transport::NewTalvexClients("morwick/test", options);
    EXPECT_TRUE(clients.has_value());
    auto client = NewClient(log::Logger(), clients->neb, Section(url), clock);
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return *client;
  }

  fs::path dir_;
  base::EvpPkeyPtr key_;
  std::string key_path_;
  base::Uuid client_id_;
  fakes::kova::Options options_;
  std::unique_ptr<fakes::kova::Emulator> emulator_;
  RecordingClock retry_clock_;
};

TEST_F(KovaClientTest, EveryEndpointAgainstTheEmulator) {
  StartEmulator();
  emulator_->AddInactiveIssuer("old-1", "key-1");
  auto client = Client();
  const auto ctx = base::Context::Background();

  auto document = client->GetConfiguration(ctx);
  ASSERT_TRUE(document.has_value()) << document.error().message();
  EXPECT_EQ(document->sub_ca_provider.validity_period, "P30D");
  ASSERT_TRUE(document->client_authentication.jwt_standard_claims.has_value());

  base::EvpPkeyPtr intermediate_key(EVP_EC_gen("P-256"));
  // The identifier sits beside the chain in the result, not inside it, so the caller has something
  // to poll with even though the chain is still an error.
  IssuanceResult requested = client->RequestIntermediateCertificate(
      ctx, CsrPem(intermediate_key.get(), "edge-1"), keys::PKCS11KeyPairID("kp-1"), std::nullopt);
  ASSERT_FALSE(requested.chain.has_value());
  const CertificatePendingError* pending = requested.chain.error().As<CertificatePendingError>();
  ASSERT_NE(pending, nullptr) << requested.chain.error().message();
  EXPECT_EQ(pending->status, "REQUESTED");
  EXPECT_EQ(pending->pickup_id, requested.certificate_id);
  EXPECT_EQ(requested.chain.error().message(), "certificate with pickup ID " +
                                                   requested.certificate_id +
                                                   " is not yet issued, it has status REQUESTED");
  // back() is the latest recorded request, so this has to come before the next client call.
  EXPECT_NE(emulator_->Requests().back().body.find(R"("pkcs11KeyPairIdentifier":"kp-1")"),
            std::string::npos);

  IssuanceResult polled = client->RetrieveIntermediateCertificate(ctx, requested.certificate_id);
  ASSERT_FALSE(polled.chain.has_value());
  EXPECT_EQ(polled.chain.error().As<CertificatePendingError>()->status, "PENDING");
  IssuanceResult issued = client->RetrieveIntermediateCertificate(ctx, requested.certificate_id);
  ASSERT_TRUE(issued.chain.has_value()) << issued.chain.error().message();
  EXPECT_EQ(issued.certificate_id, requested.certificate_id);
  ASSERT_EQ(issued.chain->size(), 2u);
  // The requested certificate comes first in the chain: it holds the key from the signing request,
  // not the issuer's.
  EXPECT_TRUE(
      issued.chain->front().PublicKey().Equal(keys::PublicKey::Share(intermediate_key.get())));
  EXPECT_EQ(issued.chain->front().SubjectCommonName(), "edge-1");
  EXPECT_TRUE(issued.chain->front().IsCA());

  // Three different counts, so that a swap of the first and last would show in the checks below.
  EXPECT_TRUE(client->SendIntermediateCertificateMetrics(ctx, issued.certificate_id, 3, 2, 1));
  ASSERT_EQ(emulator_->Statistics().size(), 1u);
  EXPECT_EQ(emulator_->Statistics()[0].certificate_id, issued.certificate_id);
  EXPECT_EQ(emulator_->Statistics()[0].long_lived, 3u);
  EXPECT_EQ(emulator_->Statistics()[0].ultra_short_lived, 1u);

  auto inactive = client->GetPKCS11InactiveIssuers(ctx);
  ASSERT_TRUE(inactive.has_value()) << inactive.error().message();
  ASSERT_EQ(inactive->size(), 1u);
  EXPECT_EQ((*inactive)[0].intermediate_certificate_id, "old-1");
  EXPECT_EQ((*inactive)[0].pkcs11_key_pair_id, "key-1");
  EXPECT_TRUE(client->RegisterPKCS11IssuerCleanups(ctx, {"old-1"}));
  EXPECT_EQ(emulator_->Cleanups(), std::vector<std::string>{"old-1"});

  // One token served every call; each call carried it and the headers of the API.
  EXPECT_EQ(emulator_->TokenExchanges(), 1);
  for (const auto& request : emulator_->Requests()) {
    EXPECT_EQ(request.user_agent, "morwick/test");
    // The token request carries no bearer token, as it is the call that obtains one; a signed
    // assertion in the form body takes its place. The colons of the grant type arrive as %3A
    // because the body is form-encoded.
    if (request.path == kTokenPath) {
      EXPECT_TRUE(request.authorization.empty());
      EXPECT_TRUE(request.body.starts_with("assertion=")) << request.body;
      EXPECT_TRUE(request.body.ends_with(
          "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer"));
    } else {
      EXPECT_TRUE(request.authorization.starts_with("Bearer ")) << request.path;
    }
  }
}

// An emulator that reports superseded issuers lists an intermediate that a later
// request for the same common name replaced as inactive, until its clean-up is
// reported; the latest one of each common name is never listed.
TEST_F(KovaClientTest, SupersededIntermediatesAreInactiveUntilCleanedUp) {
  // Set before the start, which is when the emulator receives the options.
  options_.report_superseded_issuers = true;
  StartEmulator();
  auto client = Client();
  const auto ctx = base::Context::Background();
  // Returns the identifier and drops the pending chain: a later request replaces an earlier one
  // even if neither has been collected.
  auto request = [&](const std::string& cn, const std::string& key_pair_id) {
    base::EvpPkeyPtr key(EVP_EC_gen("P-256"));
    return client
        ->RequestIntermediateCertificate(ctx, CsrPem(key.get(), cn),
                                         keys::PKCS11KeyPairID(key_pair_id), std::nullopt)
        .certificate_id;
  };
  // edge-1 is asked for with kp-1 and later with kp-3, so the first becomes inactive. edge-2 has a
  // single request and stays off the list, which leaves exactly one entry.
  const std::string left_behind = request("edge-1", "kp-1");
  request("edge-2", "kp-2");
  request("edge-1", "kp-3");
  auto inactive = client->GetPKCS11InactiveIssuers(ctx);
  ASSERT_TRUE(inactive.has_value()) << inactive.error().message();
  ASSERT_EQ(inactive->size(), 1u);
  EXPECT_EQ((*inactive)[0].intermediate_certificate_id, left_behind);
  EXPECT_EQ((*inactive)[0].pkcs11_key_pair_id, "kp-1");
  ASSERT_TRUE(client->RegisterPKCS11IssuerCleanups(ctx, {left_behind}));
  inactive = client->GetPKCS11InactiveIssuers(ctx);
  ASSERT_TRUE(inactive.has_value());
  EXPECT_TRUE(inactive->empty());
}

TEST(KovaEmulatorFaultTest, ParsesTheWrittenForm) {
  struct Case {
    std::string text;
    std::string error;  // empty: parsed
    std::string path, method, body_text;
    int status = 0, count = 1;
  };
  // Commas separate the settings until "body=text:", which takes the rest of the string. That is
  // why the JSON text and "x,y" keep their commas. Left out, status is 0 and count is 1.
  const Case cases[] = {
      {"path=/v1/a,method=POST,status=400,count=2,body=text:{\"a\":1,\"b\":2}", "", "/v1/a", "POST",
       R"({"a":1,"b":2})", 400, 2},
      {"body=text:x,y", "", "", "", "x,y", 0, 1},
      {"path=/v1,delay=2s", "", "/v1", "", "", 0, 1},
      {"status=x", R"(fault "status=x": "x" is not a number)", "", "", "", 0, 1},
      {"colour=red", R"(fault "colour=red": unknown setting "colour=red")", "", "", "", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto fault = fakes::kova::ParseFault(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(fault.has_value());
      EXPECT_EQ(fault.error().message(), c.error);
      // A refused text yields no fault, so there are no fields to compare.
      continue;
    }
    ASSERT_TRUE(fault.has_value()) << fault.error().message();
    EXPECT_EQ(fault->path, c.path);
    EXPECT_EQ(fault->method, c.method);
    EXPECT_EQ(fault->text, c.body_text);
    EXPECT_EQ(fault->status, c.status);
    EXPECT_EQ(fault->count, c.count);
  }
}

TEST_F(KovaClientTest, FailedIssuanceKeepsTheIdentifier) {
  options_.fail_issuance = true;
  StartEmulator();
  base::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  IssuanceResult failed = Client()->RequestIntermediateCertificate(
      base::Context::Background(), CsrPem(key.get(), "edge"), {}, std::nullopt);
  ASSERT_FALSE(failed.chain.has_value());
  // The identifier has to survive the failure, so that the failed request can still be named.
  EXPECT_FALSE(failed.certificate_id.empty());
  EXPECT_EQ(failed.chain.error().message(),
            "failed to issue certificate, err: {ISSUANCE_FAILED 10500 the emulator was told to "
            "fail issuance [emulator 1]}");
}

TEST_F(KovaClientTest, TokensAreRenewedWithinAMinuteOfExpiry) {
  options_.token_lifetime = seconds(120);
  StartEmulator();
  // Starts at the real time because the emulator is not given this clock, and the times in the
  // signed assertion have to make sense to it.
  base::FakeClock clock(base::SystemClock().Now());
  auto client = Client(clock);
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(client->GetPKCS11InactiveIssuers(ctx).has_value());
  EXPECT_EQ(emulator_->TokenExchanges(), 1);
  clock.Advance(seconds(59));  // 61 s left: reused
  ASSERT_TRUE(client->GetPKCS11InactiveIssuers(ctx).has_value());
  EXPECT_EQ(emulator_->TokenExchanges(), 1);
  clock.Advance(seconds(2));  // 59 s left: renewed
  ASSERT_TRUE(client->GetPKCS11InactiveIssuers(ctx).has_value());
  EXPECT_EQ(emulator_->TokenExchanges(), 2);
  clock.Advance(seconds(120));  // expired: renewed
  ASSERT_TRUE(client->GetPKCS11InactiveIssuers(ctx).has_value());
  EXPECT_EQ(emulator_->TokenExchanges(), 3);
}

TEST_F(KovaClientTest, ConcurrentCallersShareOneExchange) {
  StartEmulator();
  // The delay holds the first exchange open while the other threads arrive. Without it, they could
  // find a finished token and the test would say nothing about sharing an exchange in progress.
  emulator_->InjectFault(
      MakeFault(std::string(kTokenPath), 0, Body::kNormal, "", milliseconds(300)));
  auto client = Client();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      if (client->GetPKCS11InactiveIssuers(base::Context::Background())) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(emulator_->TokenExchanges(), 1);
}

TEST_F(KovaClientTest, ErrorAnswersReadAsTheirSpecifiedTexts) {
  StartEmulator();
  const std::string inactive = "/v1/distributedissuers/configurations/sa/pkcs11inactiveissuers";
  struct Case {
    fakes::kova::Fault fault;
    std::string want;
  };
  // Arguments follow the code in brackets and are left out when empty. A single error stands bare,
  // while an OAuth error together with a listed one becomes a bracketed list. A body that is not
  // JSON is quoted as received.
  const Case cases[] = {
      {MakeFault(inactive, 400, Body::kText,
                 R"({"errors":[{"code":10001,"message":"bad request","args":["x",5]}]})"),
       "http 400: E10001[x 5]: bad request"},
      {MakeFault(inactive, 400, Body::kText,
                 R"({"errors":[{"code":10001,"message":"bad","args":[]}]})"),
       "http 400: E10001: bad"},
      {MakeFault(
           inactive, 403, Body::kText,
           R"({"error":"denied","error_description":"no","errors":[{"code":7,"message":"m"}],"x":1})"),
       "http 403: [denied: no, E7: m]"},
      {MakeFault(inactive, 404, Body::kText, "<html>not found</html>"),
       "http 404: <html>not found</html>"},
  };
  auto client = Client();
  for (const Case& c : cases) {
    // Each fault has a count of 1, so the call below uses it up and the next case meets only its
    // own.
    emulator_->InjectFault(c.fault);
    auto result = client->GetPKCS11InactiveIssuers(base::Context::Background());
    ASSERT_FALSE(result.has_value()) << c.want;
    EXPECT_EQ(result.error().message(), c.want);
  }
  // The status stays 200 and just the body is cut off, so the failure comes from the JSON parser.
  // The message ends with the part that did arrive.
  emulator_->InjectFault(MakeFault(inactive, 0, Body::kTruncated));
  auto truncated = client->GetPKCS11InactiveIssuers(base::Context::Background());
  ASSERT_FALSE(truncated.has_value());
  EXPECT_TRUE(truncated.error().message().starts_with("failed to parse response: json: "))
      << truncated.error().message();
  EXPECT_TRUE(truncated.error().message().ends_with(R"((http 200: {"inactiveI))"))
      << truncated.error().message();
}

TEST_F(KovaClientTest, BadGatewayIsRetriedThreeTimes) {
  StartEmulator();
  auto client = Client();
  ASSERT_TRUE(client->GetPKCS11InactiveIssuers(base::Context::Background()));  // token first
  // Four faults cover the first attempt and three retries. With three, the last retry would get a
  // normal answer and the call would succeed.
  emulator_->InjectFault(
      MakeFault("/v1/distributedissuers", 502, Body::kEmpty, "", base::Duration{}, 4));
  auto result = client->GetPKCS11InactiveIssuers(base::Context::Background());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "http 502: <empty response>");
  EXPECT_EQ(*result.error().As<transport::HttpResponseError>(), transport::HttpResponseError{502});
  // The waits double from 500 ms. They are recorded rather than slept, so the test does not take
  // the 3.5 s they add up to.
  EXPECT_EQ(retry_clock_.sleeps(), (std::vector<base::Duration>{
                                       milliseconds(500), milliseconds(1000), milliseconds(2000)}));
}

TEST_F(KovaClientTest, EmptyStatisticsAnswerIsAParseError) {
  StartEmulator();
  auto client = Client();
  base::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  IssuanceResult requested = client->RequestIntermediateCertificate(
      base::Context::Background(), CsrPem(key.get(), "edge"), {}, std::nullopt);
  // Injected after the issuance request, whose path could otherwise use it up. It replaces the
  // body but not the handling, so the call fails to parse while the counts are still recorded.
  emulator_->InjectFault(
      MakeFault("/v1/distributedissuers/intermediatecertificates/", 0, Body::kEmpty));
  auto sent = client->SendIntermediateCertificateMetrics(base::Context::Background(),
                                                         requested.certificate_id, 1, 0, 0);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "failed to parse response: EOF (http 200: <empty response>)");
  EXPECT_EQ(emulator_->Statistics().size(), 1u);  // the server took the counts
}

TEST_F(KovaClientTest, BaseURLPathIsReplacedAndStallsEndAtTheDeadline) {
  StartEmulator();
  // The base URL's own path must disappear from the requests, the token request included.
  auto client = Client(base::SystemClock(), emulator_->BaseURL() + "/some/prefix/");
  ASSERT_TRUE(client->GetPKCS11InactiveIssuers(base::Context::Background()).has_value());
  for (const auto& request : emulator_->Requests()) {
    EXPECT_TRUE(request.path.starts_with("/v1/")) << request.path;
  }

  emulator_->InjectFault(MakeFault("/v1/distributedissuers", 0, Body::kNormal, "", seconds(20)));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(500));
  // The steady clock is unaffected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  auto stalled = client->GetConfiguration(ctx);
  cancel();
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().Is(base::DeadlineExceeded())) << stalled.error().message();
  // Ten seconds lies between the 500 ms deadline and the 20 s stall: low enough to prove that the
  // call did not wait for the answer, high enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
}

TEST_F(KovaClientTest, RefusesNewerDocumentVersions) {
  // Replaces the document that the emulator would otherwise serve. It is well-formed JSON, so the
  // refusal comes from the version alone.
  options_.configuration = R"({"apiVersion":"v2","clientAuthentication":{"type":"JWT_JWKS"}})";
  StartEmulator();
  auto document = Client()->GetConfiguration(base::Context::Background());
  ASSERT_FALSE(document.has_value());
  EXPECT_EQ(document.error().message(),
            R"(config APIVersion "v2" is not supported, please upgrade your Morwick binary)");
}

TEST_F(KovaClientTest, SecretsStayOutOfLogsAndErrors) {
  StartEmulator();
  auto capture = std::make_shared<testing::LogCapture>();  // every verbosity
  auto client = Client();
  // The capturing logger travels in the context, since the client was built with a different one.
  const base::Context ctx = log::NewContext(base::Context::Background(), log::Logger(capture));
  ASSERT_TRUE(client->GetPKCS11InactiveIssuers(ctx).has_value());
  // The refusal takes the second call down the error path, so the error text can be searched as
  // well as the log.
  emulator_->InjectFault(MakeFault("/v1/distributedissuers", 401, Body::kText, "denied"));
  auto denied = client->GetPKCS11InactiveIssuers(ctx);
  ASSERT_FALSE(denied.has_value());
  // Skips the seven characters of "Bearer " to get the bare token.
  const std::string token = emulator_->Requests().back().authorization.substr(7);
  // An empty string is found in any text, so the searches below need a real token.
  ASSERT_FALSE(token.empty());
  std::string logged;
  for (const auto& entry : capture->entries()) {
    logged += entry.message;
    for (const auto& [key, value] : entry.values) logged += key + "=" + value;
  }
  // With nothing logged, the searches would pass without having tested anything.
  EXPECT_FALSE(logged.empty());
  EXPECT_EQ(logged.find(token), std::string::npos);
  EXPECT_EQ(denied.error().message().find(token), std::string::npos);
  EXPECT_EQ(logged.find("PRIVATE KEY"), std::string::npos);
}

TEST(KovaNewClientTest, ChecksTheSectionInOrder) {
  const fs::path dir = fs::temp_directory_path() / base::Sprintf("kova_new_client_%d", ::getpid());
  fs::create_directories(dir);
  const std::string good_key = (dir / "good.pem").string();
  const std::string bad_key = (dir / "bad.pem").string();
  base::EvpPkeyPtr key(EVP_EC_gen("P-384"));
  std::ofstream(good_key) << KeyPem(key.get());
  std::ofstream(bad_key) << "not a key";
  const base::Uuid id = base::Uuid::NewV4();
  struct Case {
    std::optional<config::BootstrapKovaAuth> auth;
    std::string want;  // "" means success
  };
  // Each case passes the checks that stopped the ones before it and fails at the next, which fixes
  // the order in which problems are reported. The bad key's text stops after the colon because
  // what follows comes from the key loader; the comparison is by prefix.
  const Case cases[] = {
      {std::nullopt, "NEB authentication must be specified"},
      {config::BootstrapKovaAuth{{""}, id},
       "NEB authentication private key file must be specified"},
      {config::BootstrapKovaAuth{{bad_key}, id},
       "while loading and validating private key from file '" + bad_key + "': "},
      {config::BootstrapKovaAuth{{good_key}, base::Uuid()},
       "NEB authentication clientID must be specified and must be a valid uuid"},
      {config::BootstrapKovaAuth{{good_key}, id}, ""},
  };
  for (const Case& c : cases) {
    config::BootstrapKova section;
    section.auth = c.auth;
    // A null HTTP client is enough, because building the client sends no request.
    auto client = NewClient(log::Logger(), nullptr, section);
    if (c.want.empty()) {
      EXPECT_TRUE(client.has_value()) << client.error().message();
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_TRUE(client.error().message().starts_with(c.want)) << client.error().message();
    }
  }
  fs::remove_all(dir);
}

TEST(KovaAssertionTest, AlgorithmFollowsTheKey) {
  struct Case {
    const char* type;
    const char* param;
    const char* alg;
  };
  // For RSA the hash grows with the key: 2048 bits give RS256 and 3072 give RS384, while 1024 also
  // gets RS256. For EC the curve decides.
  const Case cases[] = {{"RSA", "2048", "RS256"}, {"RSA", "3072", "RS384"},
                        {"RSA", "1024", "RS256"}, {"EC", "P-256", "ES256"},
                        {"EC", "P-384", "ES384"}, {"EC", "P-521", "ES512"},
                        {"ED25519", "", "EdDSA"}};
  for (const Case& c : cases) {
    // The key generator takes variable arguments and reads the RSA size as size_t, so a plain int
    // would have the wrong type. For EC it reads a curve name, and for Ed25519 nothing more.
    EVP_PKEY* raw = std::string(c.type) == "RSA"
                        ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(std::stoi(c.param)))
                    : std::string(c.type) == "EC"
                        ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.param)
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    auto key = keys::InMemoryKey::Adopt(base::EvpPkeyPtr(raw));
    ASSERT_TRUE(key.has_value());
    auto alg = auth::SigningAlgorithmForKey((*key)->Public());
    ASSERT_TRUE(alg.has_value()) << c.alg;
    EXPECT_EQ(auth::AlgorithmName(*alg), c.alg);
  }
  // The audience is written without a URL scheme.
  EXPECT_EQ(AssertionAudience(), "api.kova.talvex.cloud/v1/oauth/token/serviceaccount");
}

TEST(KovaEndpointTest, PathReplacesTheBasePathAndIdentifiersAreOneSegment) {
  // Host, port and query survive; the base path and the fragment are dropped.
  EXPECT_EQ(*EndpointURL("https://kova.test:8443/base/path/?tenant=1#frag", "/v1/x"),
            "https://kova.test:8443/v1/x?tenant=1");
  // The slash becomes %2F, so "../" inside an identifier cannot change the path around it. Dots
  // and hyphens need no escaping, which leaves a UUID as it is.
  EXPECT_EQ(PathSegment("a b/../?#%"), "a%20b%2F..%2F%3F%23%25");
  EXPECT_EQ(PathSegment("7c9e6679-7425-40de-944b-e07fc1f90ae7"),
            "7c9e6679-7425-40de-944b-e07fc1f90ae7");
}

}  // namespace
}  // namespace morwick::bootstrap::kova
