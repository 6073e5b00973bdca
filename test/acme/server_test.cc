// The ACME protocol in-process: a Server over an SQLite store in a temporary
// directory, with an issuer that records what reaches it, a policy enforcer that
// refuses names under refused.test, and a challenge checker that fails identifiers
// starting with "wrong". Every refusal must be a problem document of the right type
// with nothing issued.
#include "acme/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "acme/jws_request.h"
#include "acme/problem.h"
#include "acme/store.h"
#include "acme_client.h"
#include "base/clock.h"
#include "base/openssl.h"
#include "issuer/errors.h"
#include "issuer/request_context.h"
#include "keys/in_memory_key.h"
#include "keys/key_config.h"
#include "pki/crl.h"
#include "pki/pem.h"
#include "signer/signer.h"
#include "testing/background.h"
#include "testing/csr.h"
#include "testing/eventually.h"
#include "testing/throwaway_cert.h"

namespace morwick::acme {
namespace {

using testing::AccountKey;
using testing::B64;
using testing::Binding;
using testing::Client;
using testing::Json;
using testing::Reply;

// Runs a real Server against test doubles and checks both its answers and what the doubles
// recorded. A Client signs each request and hands it to the server in-process; accepted challenges
// are checked by background tasks that call the scripted checker, and a finalized order reaches
// the recording issuer, which authenticates the caller again over the store and account policies
// it shares with the server. An order therefore has to be created, have its challenges answered
// and turn "ready" before it can be finalized. Two tables of refusals drive parameterised tests,
// and a derived fixture adds a CRL signer built on the issuer's own CA.
constexpr char kKeyID[] = "ops";

// The interface's methods are const, so everything recorded is mutable. The fields are public for
// the tests to read, and mu_ covers the writes in IssueCertificate and the read in the fixture's
// Issued().
class RecordingIssuer : public issuer::Interface {
 public:
  explicit RecordingIssuer(std::shared_ptr<const auth::Authenticator> authenticator)
      : authenticator_(std::move(authenticator)) {}

  base::Result<issuer::IssueResult> IssueCertificate(
      const base::Context& ctx, const auth::AuthenticationToken& token, std::string_view policy,
      const issuer::RequestBuilder& build) const override {
    // Both checks come before the counter, so `calls` counts only requests whose caller was
    // authenticated and allowed to use the policy.
    auto caller = authenticator_->Validate(ctx, token);
    if (!caller) return base::Fail(issuer::NewUnauthenticated(caller.error().message()));
    if (auto allowed = caller->authorizer->Allowed({std::string(policy)}); !allowed) {
      return base::Fail(issuer::NewPermissionDenied(allowed.error().message()));
    }
    // The builder needs the caller's token, so it can run only after Validate. The lock is taken
    // after it and covers just the recording and signing.
    const issuer::CertificateRequest request = build(*caller->token);
    std::lock_guard lock(mu_);
    ++calls;
    protocol = issuer::ProtocolFromContext(ctx, log::Logger());
    identity = caller->token->Identity();
    last_policy = std::string(policy);
    csr = request.csr_bytes;
    crl_distribution_points = request.crl_distribution_points;
    // The chain is kept as well as returned, so a test can compare the certificate download with
    // it byte for byte.
    chain = SignCSR(request.csr_bytes);
    return issuer::IssueResult{nullptr, chain};
  }
  // ACME finalization supplies a CSR, so this path is not expected; failing makes a request that
  // takes it visible as an error.
  base::Result<issuer::IssueForParamsResult> IssueCertificateForParams(
      const base::Context&, const auth::AuthenticationToken&, std::string_view,
      const issuer::ParamsRequestBuilder&) const override {
    return base::Fail("not used");
  }

  mutable std::mutex mu_;
  mutable int calls = 0;
  mutable std::string protocol, identity, last_policy, csr, chain;
  mutable std::vector<std::string> crl_distribution_points;
  // One CA per issuer, and so per test. CASigner copies it to sign CRLs, and the CRL test verifies
  // them with its public key.
  const morwick::testing::ThrowawayCert ca = morwick::testing::MakeThrowawayCert("ACME Test CA");

 private:
  // A certificate for the CSR's key and names, with a random serial, signed by `ca`;
  // followed by `ca`.
  std::string SignCSR(const std::string& csr_pem) const {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())), BIO_free);
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
        PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr), X509_REQ_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // X.509 versions are encoded from zero, so 2 means version 3, the version that allows the
    // extensions added below.
    X509_set_version(cert.get(), 2);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    // Tests look certificates up by serial in the revocation list, so two certificates of one test
    // must not share it; 128 random bits make that practically certain.
    BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
    // These times come from the system clock, not from the fixture's FakeClock: valid from a
    // minute ago until an hour from now. Advancing clock_ does not change them.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), X509_REQ_get0_pubkey(req.get()));
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get()));
    // The names travel only in the copied subjectAltName extension, as no subject is set. For a
    // CSR without extensions the stack may be null; its size then reads as -1 and the loop is
    // skipped.
    STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req.get());
    for (int i = 0; i < sk_X509_EXTENSION_num(extensions); ++i) {
      X509_add_ext(cert.get(), sk_X509_EXTENSION_value(extensions, i), -1);
    }
    // X509_add_ext stores a copy of each extension, so the stack and its elements still belong to
    // this function and are freed here.
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    // The signature covers all the fields set above, so signing has to stay the last change to the
    // certificate.
    X509_sign(cert.get(), ca.key.get(), EVP_sha256());
    // The leaf goes first: Obtain and the audit check decode the first PEM block and take it for
    // the issued certificate.
    return morwick::testing::WrittenText([&](BIO* out) { PEM_write_bio_X509(out, cert.get()); }) +
           ca.pem;
  }

  std::shared_ptr<const auth::Authenticator> authenticator_;
};

// Stands in for the policy rules with a single name check, which is enough to show that a policy's
// refusal reaches the client as a problem document.
class RefusingEnforcer : public policy::PolicyEnforcer {
 public:
  base::Result<pki::CertificateTemplate> EnforcePolicy(std::string_view,
                                                       const policy::Input& input) const override {
    auto request = input.GetEnforceRequest();
    if (!request) return base::Fail(request.error());
    for (const std::string& name : request->alt_names.dns_names) {
      // The suffix is compared without a leading dot, so "refused.test" itself is refused just
      // like "x.refused.test". One such name fails the whole request.
      if (name.ends_with("refused.test")) return base::Fail("dns name %q not allowed", name);
    }
    // An empty template is enough to accept: the recording issuer builds its certificate from the
    // CSR and never looks at a template.
    return pki::CertificateTemplate{};
  }
  base::Result<keys::KeyConfig> GetPolicyKeyAlgorithmDefaults(std::string_view) const override {
    return keys::KeyConfig::kP256;
  }
};

// Replaces the network check of a challenge with a decision on the identifier alone, so the
// outcome is the same for http-01 and dns-01.
class ScriptedChecker : public ChallengeChecker {
 public:
  base::Status Check(const base::Context&, std::string_view, const Identifier& identifier,
                     std::string_view, std::string_view key_authorization) const override {
    // Counted before the decision, so failed checks count too. A count of 0 shows that no
    // validation has started.
    ++checks;
    if (identifier.value.starts_with("wrong")) {
      // The problem is passed on as the error, and the table's "ChallengeAnsweredWrongly" entry
      // expects its type in the challenge's "error" member.
      return base::Fail(
          NewProblem(problems::kIncorrectResponse, 403,
                     "the key authorization is not " + std::string(key_authorization)));
    }
    return base::Ok();
  }
  // Atomic because the background validation tasks increment it while the test thread reads it.
  mutable std::atomic<int> checks = 0;
};

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name keep tests that run side by side apart. The name of a
    // parameterised test contains a "/", which makes this a nested path, so create_directories is
    // needed rather than create_directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("acme-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same ID may have left, so that each test starts with
    // an empty database.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto store = OpenSQLiteStore((dir_ / "acme.db").string());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = *store;
    // The same 32 bytes go into the external account below and into the bindings that clients
    // sign, so a binding verifies only when it is made with hmac_key_.
    hmac_key_.assign(32, 0x5a);
    // The external account may use "web" only, while the server also offers "other". An account
    // can thus be created under "other" and is refused when it orders there.
    std::vector<ExternalAccount> accounts = {
        {kKeyID, std::make_shared<const std::vector<uint8_t>>(hmac_key_),
         std::vector<std::string>{"web"}}};
    policies_ = std::make_shared<const AccountPolicies>(std::move(accounts), std::nullopt);
    // The authenticator reads the same store and policies as the server, so the issuer recognises
    // accounts that the server creates during the test.
    issuer_ = std::make_shared<RecordingIssuer>(
        std::make_shared<const AccountAuthenticator>(store_, policies_));

    ServerOptions options;
    options.config.port = 8443;
    options.config.tls = config::TLSServerSettings{{"acme.test"}, "", std::nullopt};
    options.config.external_account_required = true;
    options.config.validation = config::AcmeValidation{"5s", 2, {}, 80, 443, ""};
    options.config.rate_limits = config::AcmeRateLimits{1000, 100000};
    options.policy_names = {"web", "other"};
    options.store = store_;
    options.issuer = issuer_;
    options.account_policies = policies_;
    options.enforcer = std::make_shared<RefusingEnforcer>();
    options.checker = checker_;
    // The callback writes to the fixture under audit_mu_, the lock a test must also hold while it
    // reads audited_.
    options.audit = [this](const log::Logger&, const issuer::auditlog::Data& data) {
      std::lock_guard lock(audit_mu_);
      audited_.push_back(data);
    };
    // The server keeps a pointer to the fixture's clock, so clock_.Advance() moves the server's
    // time, for example past the end of an order.
    options.clock = &clock_;
    options.retry_pause = std::chrono::milliseconds(1);
    // Runs after issuer_ is set and before the server is built: AcmeCRLTest takes the CA from
    // issuer_ here and puts its signer into the options.
    Configure(options);
    auto server = Server::New(options);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = *server;
    // Starts the tasks that validate accepted challenges. Without them a challenge stays
    // "processing" and AnswerChallenges would wait in vain.
    validations_ = std::make_unique<morwick::testing::Background>(server_);
  }

  // Changes the server's options before it is built.
  virtual void Configure(ServerOptions&) {}

  // The tasks are stopped first because they use the database in the directory removed next. This
  // also runs when SetUp failed early, and resetting a null pointer does nothing.
  void TearDown() override {
    validations_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Sends nothing: the client has a fresh key but no account, so only requests signed with "jwk"
  // can succeed until NewAccount stores its URL.
  std::unique_ptr<Client> NewClient(const std::string& policy = "web",
                                    const std::string& kind = "P256") {
    return std::make_unique<Client>(server_, policy, kind);
  }

  // A client with an account bound to the external account.
  std::unique_ptr<Client> BoundClient(const std::string& policy = "web",
                                      const std::string& kind = "P256") {
    auto client = NewClient(policy, kind);
    // The binding is computed over the client's own public key and names the URL that the outer
    // request is posted to. The table below varies the key, the key ID and the HMAC key one at a
    // time.
    Reply reply = client->NewAccount(
        Binding(client->key(), kKeyID, hmac_key_, client->Base() + "/new-account"));
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one. The client comes back even after a failure.
    EXPECT_EQ(reply.status, 201) << reply.body;
    return client;
  }

  // Sends the names as written and does not check the answer, so the same helper serves orders
  // that are accepted and orders that must be refused.
  Reply NewOrder(Client& client, const std::vector<std::string>& names) {
    Json identifiers = Json::array();
    for (const std::string& name : names) identifiers.push_back({{"type", "dns"}, {"value", name}});
    return client.Post(client.Base() + "/new-order", Json{{"identifiers", identifiers}});
  }

  // Answers every authorization of `order` with its http-01 challenge and waits until
  // the validations are done; returns the order as it then is.
  Json AnswerChallenges(Client& client, const Reply& order) {
    for (const Json& url : order.json["authorizations"]) {
      // A null payload makes this a POST-as-GET, which reads the authorization. The empty JSON
      // object posted to the challenge below is what accepts it, so the two are not
      // interchangeable.
      Reply authz = client.Post(url.get<std::string>(), std::nullopt);
      for (const Json& challenge : authz.json["challenges"]) {
        if (challenge["type"] == "http-01") {
          Reply answered = client.Post(challenge["url"].get<std::string>(), Json::object());
          EXPECT_EQ(answered.status, 200) << answered.body;
        }
      }
      // Validation runs in the background, so the state is polled. Both "valid" and "invalid" end
      // the wait, which lets the same helper serve names that the checker fails.
      EXPECT_TRUE(morwick::testing::Eventually([&] {
        return client.Post(url.get<std::string>(), std::nullopt).json["status"] != "pending";
      }));
    }
    // The reply passed in still shows the status from when the order was created, so the order is
    // read again.
    return client.Post(order.location, std::nullopt).json;
  }

  // A CSR for `names` with `key` (a new one when null).
  std::string CSR(const std::vector<std::string>& names, const AccountKey* key = nullptr) {
    const AccountKey own("P256");
    std::string sans;
    // Two names a and b give "DNS:a,DNS:b"; the comma is put before every entry but the first.
    for (const std::string& name : names) sans += (sans.empty() ? "DNS:" : ",DNS:") + name;
    const std::string pem =
        morwick::testing::MakeCsrPem((key ? key : &own)->pkey(), {.sans = sans});
    // ACME carries the CSR as base64url of its DER, so the PEM armour is removed before encoding.
    auto block = pki::DecodePem(pem);
    return B64(std::string(block->bytes.begin(), block->bytes.end()));
  }

  // Needs only the "finalize" URL of `order`, so a caller may pass an order in any state. Names
  // that differ from the order's are sent unchanged, for the server to judge.
  Reply Finalize(Client& client, const Json& order, const std::vector<std::string>& names,
                 const AccountKey* key = nullptr) {
    return client.Post(order["finalize"].get<std::string>(), Json{{"csr", CSR(names, key)}});
  }

  // The DER of a certificate for `name` that `client` orders with `key`.
  std::string Obtain(Client& client, const std::string& name, const AccountKey& key) {
    // Runs the whole path from order to download. `key` is the certificate's key, not the
    // account's, so that a test can later sign a revocation with it.
    Json ready = AnswerChallenges(client, NewOrder(client, {name}));
    Reply finalized = Finalize(client, ready, {name}, &key);
    EXPECT_EQ(finalized.status, 200) << finalized.body;
    Reply chain = client.Post(finalized.json["certificate"].get<std::string>(), std::nullopt);
    // Decodes the first block of the chain, the leaf. An undecodable body gives an empty string.
    auto block = pki::DecodePem(chain.body);
    if (!block) return "";
    return std::string(block->bytes.begin(), block->bytes.end());
  }

  // A revokeCert request signed by the account of `client`, or with `key` ("jwk").
  Reply Revoke(Client& client, const std::string& der, const Json& reason = nullptr,
               const AccountKey* key = nullptr) {
    Json payload = {{"certificate", B64(der)}};
    // A null reason leaves the member out altogether. It is a Json rather than a number so that a
    // test can send a value of the wrong type.
    if (!reason.is_null()) payload["reason"] = reason;
    const std::string url = client.Base() + "/revoke-cert";
    if (key == nullptr) return client.Post(url, payload);
    // For a certificate key the request carries "jwk" in place of "kid" and is signed with that
    // key. The client then provides only the nonce, the URL and the transport, so its account
    // plays no part.
    Json header = {
        {"alg", key->alg()}, {"nonce", client.Nonce()}, {"url", url}, {"jwk", key->JWK()}};
    return client.Send("POST", client.Path(url), testing::SignedBody(*key, header, payload).dump());
  }

  // Reads the store directly rather than through the protocol. An error from the store gives an
  // empty list.
  std::vector<Revocation> Revoked() {
    return store_->ListRevocations(0).value_or(std::vector<Revocation>{});
  }

  int Issued() {
    std::lock_guard lock(issuer_->mu_);
    return issuer_->calls;
  }

  std::filesystem::path dir_;
  std::vector<uint8_t> hmac_key_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<const AccountPolicies> policies_;
  std::shared_ptr<RecordingIssuer> issuer_;
  std::shared_ptr<ScriptedChecker> checker_ = std::make_shared<ScriptedChecker>();
  base::FakeClock clock_;
  std::shared_ptr<Server> server_;
  // Declared after server_ so that it is destroyed before it. Resetting it within a test stops the
  // validation tasks while the server goes on answering.
  std::unique_ptr<morwick::testing::Background> validations_;
  std::mutex audit_mu_;
  std::vector<issuer::auditlog::Data> audited_;  // guarded by audit_mu_
};

TEST_F(ProtocolTest, DirectoryNamesThePolicysResources) {
  auto client = NewClient();
  // The empty content type makes Send leave the header out, as suits a GET without a body.
  Reply reply = client->Send("GET", "/acme/web/directory", "", "");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json["newNonce"], "https://acme.test:8443/acme/web/new-nonce");
  EXPECT_EQ(reply.json["newAccount"], "https://acme.test:8443/acme/web/new-account");
  EXPECT_EQ(reply.json["newOrder"], "https://acme.test:8443/acme/web/new-order");
  EXPECT_EQ(reply.json["revokeCert"], "https://acme.test:8443/acme/web/revoke-cert");
  EXPECT_EQ(reply.json["meta"]["externalAccountRequired"], true);
  Reply unknown = client->Send("GET", "/acme/nope/directory", "", "");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.content_type, "application/problem+json");
  // Every other resource of a directory links to it; the directory itself does not, nor
  // does the answer for a policy without one.
  EXPECT_THAT(client->Send("HEAD", "/acme/web/new-nonce", "").links,
              ::testing::ElementsAre("<https://acme.test:8443/acme/web/directory>;rel=\"index\""));
  EXPECT_THAT(reply.links, ::testing::IsEmpty());
  EXPECT_THAT(unknown.links, ::testing::IsEmpty());
}

TEST_F(ProtocolTest, IssuesThroughTheIssuerWithTheAccountsIdentity) {
  auto client = BoundClient();
  // The order mixes upper and lower case, and the CSR below lists the names in lower case and in
  // reverse order. Finalizing must still succeed, so neither case nor order may matter when the
  // two are compared.
  Reply order = NewOrder(*client, {"a.example.test", "B.example.test"});
  ASSERT_EQ(order.status, 201) << order.body;
  EXPECT_EQ(order.json["status"], "pending");
  ASSERT_EQ(order.json["authorizations"].size(), 2u);
  Json ready = AnswerChallenges(*client, order);
  ASSERT_EQ(ready["status"], "ready") << ready.dump();

  Reply finalized = Finalize(*client, ready, {"b.example.test", "a.example.test"});
  ASSERT_EQ(finalized.status, 200) << finalized.body;
  EXPECT_EQ(finalized.json["status"], "valid");
  Reply certificate = client->Post(finalized.json["certificate"].get<std::string>(), std::nullopt);
  EXPECT_EQ(certificate.status, 200);
  EXPECT_EQ(certificate.content_type, "application/pem-certificate-chain");
  EXPECT_EQ(certificate.body, issuer_->chain);

  EXPECT_EQ(Issued(), 1);
  EXPECT_EQ(issuer_->protocol, "acme");
  EXPECT_EQ(issuer_->last_policy, "web");
  // The identity names the external account "ops", so the issuer sees whom the ACME account was
  // bound to and not just its key.
  EXPECT_THAT(issuer_->identity, ::testing::HasSubstr("/externalAccount/{ops}"));
  EXPECT_THAT(issuer_->csr, ::testing::HasSubstr("BEGIN CERTIFICATE REQUEST"));

  // The orders list names it.
  Reply orders = client->Post(client->account_url() + "/orders", std::nullopt);
  EXPECT_EQ(orders.json["orders"], Json::array({order.location}));
}

// The parameter is the kind of account key, which also decides the JWS algorithm the client signs
// with.
class AccountKeyTest : public ProtocolTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(AccountKeyTest, AccountsOfEveryAcceptedKeyTypeSignRequests) {
  auto client = BoundClient("web", GetParam());
  // This request is signed with "kid", so the server has to verify it with the key it stored when
  // the account was created.
  Reply account = client->Post(client->account_url(), std::nullopt);
  EXPECT_EQ(account.status, 200) << account.body;
  EXPECT_EQ(account.json["status"], "valid");
  // The same key finds the same account.
  Reply again = client->NewAccount(std::nullopt);
  // 200 instead of 201 shows that no second account was made. No binding is sent either: the
  // requirement of an external account applies to new accounts only.
  EXPECT_EQ(again.status, 200) << again.body;
}

INSTANTIATE_TEST_SUITE_P(Keys, AccountKeyTest,
                         ::testing::Values("P256", "P384", "ED25519", "RSA2048"));

// Declared ahead because the two types need each other: Refusal holds a function taking a
// RefusalTest, and RefusalTest has Refusal as its parameter.
class RefusalTest;

// One row of the table: `request` performs the setup and returns the answer that must be the
// refusal. `type` is given without the common prefix of problem types, and `name` becomes part of
// the test's name.
struct Refusal {
  std::string name;
  std::function<Reply(RefusalTest&)> request;
  int status;
  std::string type;
};

// The table's functions are not members of the fixture and cannot reach its protected helpers, so
// these are made public here.
class RefusalTest : public ProtocolTest, public ::testing::WithParamInterface<Refusal> {
 public:
  // Exposes the fixture's helpers to the table.
  using ProtocolTest::AnswerChallenges;
  using ProtocolTest::BoundClient;
  using ProtocolTest::Finalize;
  using ProtocolTest::NewClient;
  using ProtocolTest::NewOrder;
  std::vector<uint8_t>& hmac_key() { return hmac_key_; }
  base::FakeClock& clock() { return clock_; }
  std::vector<std::unique_ptr<Client>> clients;
  // Owns the client for the rest of the test, so a table entry can work with a plain reference.
  // The vector holds pointers, so a reference stays valid when another client is added.
  Client& Keep(std::unique_ptr<Client> client) {
    clients.push_back(std::move(client));
    return *clients.back();
  }
};

TEST_P(RefusalTest, IsAProblemDocumentAndIssuesNothing) {
  const Refusal& refusal = GetParam();
  Reply reply = refusal.request(*this);
  EXPECT_EQ(reply.status, refusal.status) << reply.body;
  EXPECT_EQ(reply.content_type, "application/problem+json") << reply.body;
  // A missing member reads as the default given here, so it shows up as a failed comparison with
  // the body printed.
  EXPECT_EQ(reply.json.value("type", ""), std::string(kProblemTypePrefix) + refusal.type)
      << reply.body;
  EXPECT_EQ(reply.json.value("status", 0), refusal.status);
  EXPECT_FALSE(reply.json.value("detail", "").empty());
  // The setup steps must not have issued anything either, so no entry of this table may finalize
  // an order successfully.
  EXPECT_EQ(Issued(), 0);
}

// The order always holds just "a.example.test" and is ready, so the names in the CSR are the only
// thing left to refuse.
Reply ReadyOrderThenFinalize(RefusalTest& t, const std::vector<std::string>& csr_names) {
  Client& client = t.Keep(t.BoundClient());
  Reply order = t.NewOrder(client, {"a.example.test"});
  Json ready = t.AnswerChallenges(client, order);
  return t.Finalize(client, ready, csr_names);
}

const Refusal kRefusals[] = {
    {"UnknownNonce",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.BoundClient());
       // The header change replaces the valid nonce that Post fetched. The empty list of
       // identifiers is never reached: the nonce has to be refused first.
       return c.Post(c.Base() + "/new-order", Json{{"identifiers", Json::array()}}, false,
                     {{"nonce", "bm90LWEtbm9uY2U"}});
     },
     400, "badNonce"},
    {"MissingNonce",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.BoundClient());
       // A null in the header changes makes Post remove the member, so the request is signed
       // without any nonce.
       return c.Post(c.Base() + "/new-order", Json::object(), false, {{"nonce", nullptr}});
     },
     400, "badNonce"},
    {"WrongURLInTheProtectedHeader",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.BoundClient());
       // Built by hand because Post always sends to the URL it signs. Here the signature is valid,
       // but for new-account, while the request goes to new-order.
       Json header = {{"alg", "ES256"},
                      {"nonce", c.Nonce()},
                      {"kid", c.account_url()},
                      {"url", c.Base() + "/new-account"}};
       return c.Send("POST", "/acme/web/new-order",
                     testing::SignedBody(c.key(), header, Json::object()).dump());
     },
     403, "unauthorized"},
    {"UnknownAccount",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.NewClient());
       // The nonce and signature are good; only the account named by "kid" is unknown to the
       // store.
       c.account_url() = c.Base() + "/account/nobody";
       return t.NewOrder(c, {"a.example.test"});
     },
     400, "accountDoesNotExist"},
    {"AccountWithoutExternalAccountBinding",
     [](RefusalTest& t) { return t.Keep(t.NewClient()).NewAccount(std::nullopt); }, 400,
     "externalAccountRequired"},
    {"BindingWithAnotherHMACKey",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.NewClient());
       // The key ID is known, but the MAC is made with 32 bytes of 1 instead of hmac_key_.
       return c.NewAccount(
           Binding(c.key(), kKeyID, std::vector<uint8_t>(32, 1), c.Base() + "/new-account"));
     },
     403, "unauthorized"},
    {"BindingOfAnUnknownExternalAccount",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.NewClient());
       return c.NewAccount(Binding(c.key(), "nobody", t.hmac_key(), c.Base() + "/new-account"));
     },
     403, "unauthorized"},
    {"BindingOfAnotherKey",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.NewClient());
       // The binding is properly made with the HMAC key but covers another public key than the one
       // signing the outer request, so it does not belong to this account.
       AccountKey other("P256");
       return c.NewAccount(Binding(other, kKeyID, t.hmac_key(), c.Base() + "/new-account"));
     },
     400, "badPublicKey"},
    {"PolicyTheAccountMayNotUse",
     [](RefusalTest& t) { return t.NewOrder(t.Keep(t.BoundClient("other")), {"a.example.test"}); },
     403, "unauthorized"},
    {"IdentifierThePolicyRefuses",
     [](RefusalTest& t) { return t.NewOrder(t.Keep(t.BoundClient()), {"x.refused.test"}); }, 400,
     "rejectedIdentifier"},
    {"UnsupportedIdentifierType",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.BoundClient());
       return c.Post(c.Base() + "/new-order",
                     Json{{"identifiers", {{{"type", "email"}, {"value", "a@b.test"}}}}});
     },
     400, "unsupportedIdentifier"},
    {"ChallengeAnsweredWrongly",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.BoundClient());
       Reply order = t.NewOrder(c, {"wrong.example.test"});
       // The failed validation must turn the whole order "invalid". The entry also checks the
       // reason on the challenge before it tries to finalize.
       Json after = t.AnswerChallenges(c, order);
       EXPECT_EQ(after["status"], "invalid") << after.dump();
       Reply authz = c.Post(order.json["authorizations"][0].get<std::string>(), std::nullopt);
       EXPECT_EQ(authz.json["status"], "invalid");
       for (const Json& challenge : authz.json["challenges"]) {
         if (challenge["type"] == "http-01") {
           EXPECT_EQ(challenge["error"]["type"],
                     std::string(kProblemTypePrefix) + "incorrectResponse");
         }
       }
       return t.Finalize(c, after, {"wrong.example.test"});
     },
     403, "orderNotReady"},
    {"FinalizeBeforeTheChallenges",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.BoundClient());
       Reply order = t.NewOrder(c, {"a.example.test"});
       return t.Finalize(c, order.json, {"a.example.test"});
     },
     403, "orderNotReady"},
    {"CSRWhoseNamesDifferFromTheOrder",
     [](RefusalTest& t) { return ReadyOrderThenFinalize(t, {"b.example.test"}); }, 400, "badCSR"},
    {"CSRWithAnExtraName",
     [](RefusalTest& t) {
       // The CSR covers everything ordered plus one name that was never validated, so a check that
       // only looks for the ordered names would let it through.
       return ReadyOrderThenFinalize(t, {"a.example.test", "b.example.test"});
     },
     400, "badCSR"},
    {"ExpiredOrder",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.BoundClient());
       Reply order = t.NewOrder(c, {"a.example.test"});
       Json ready = t.AnswerChallenges(c, order);
       EXPECT_EQ(ready["status"], "ready");
       // Eight days take the clock past the end of the order, which was "ready" until then.
       t.clock().Advance(std::chrono::hours(24 * 8));
       // The nonce kept from the last answer dates from before the jump. Without dropping it, the
       // next request could fail on the nonce instead of showing the order's state.
       c.ForgetNonce();
       Reply again = c.Post(order.location, std::nullopt);
       EXPECT_EQ(again.json["status"], "invalid");
       return t.Finalize(c, ready, {"a.example.test"});
     },
     403, "orderNotReady"},
    {"OversizedBody",
     [](RefusalTest& t) {
       // The answer must be 413 although the body is not JSON either, so the size is judged before
       // the content.
       return t.Keep(t.NewClient()).Send("POST", "/acme/web/new-account", std::string(70000, ' '));
     },
     413, "malformed"},
    {"BodyThatIsNotJSON",
     [](RefusalTest& t) {
       return t.Keep(t.NewClient()).Send("POST", "/acme/web/new-account", "{\"protected\":");
     },
     400, "malformed"},
    {"CompactSerialization",
     [](RefusalTest& t) {
       // This body is valid JSON, but a string and not an object; only the flattened form is
       // accepted.
       return t.Keep(t.NewClient()).Send("POST", "/acme/web/new-account", "\"a.b.c\"");
     },
     400, "malformed"},
    {"UnprotectedHeader",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.NewClient());
       Json header = {{"alg", "ES256"},
                      {"nonce", c.Nonce()},
                      {"jwk", c.key().JWK()},
                      {"url", c.Base() + "/new-account"}};
       Json body = testing::SignedBody(c.key(), header, Json::object());
       // Added after signing, and outside what the signature covers, so the signature still
       // verifies. The mere presence of the member must lead to the refusal.
       body["header"] = {{"kid", "x"}};
       return c.Send("POST", "/acme/web/new-account", body.dump());
     },
     400, "malformed"},
    {"SymmetricAlgorithm",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.NewClient());
       // The signature is still made with the client's P-256 key; the algorithm named in the
       // header is what must be refused, whatever the signature holds.
       Json header = {{"alg", "HS256"},
                      {"nonce", c.Nonce()},
                      {"jwk", c.key().JWK()},
                      {"url", c.Base() + "/new-account"}};
       return c.Send("POST", "/acme/web/new-account",
                     testing::SignedBody(c.key(), header, Json::object()).dump());
     },
     400, "badSignatureAlgorithm"},
    {"SignatureByAnotherKey",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.NewClient());
       // The header shows the client's public key while another key makes the signature, so
       // verification with the "jwk" fails.
       AccountKey other("P256");
       Json header = {{"alg", "ES256"},
                      {"nonce", c.Nonce()},
                      {"jwk", c.key().JWK()},
                      {"url", c.Base() + "/new-account"}};
       return c.Send("POST", "/acme/web/new-account",
                     testing::SignedBody(other, header, Json::object()).dump());
     },
     400, "malformed"},
    {"WrongContentType",
     [](RefusalTest& t) {
       return t.Keep(t.NewClient()).Send("POST", "/acme/web/new-account", "{}", "application/json");
     },
     415, "malformed"},
    {"DeactivatedAccount",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.BoundClient());
       // Deactivation is itself a signed request and succeeds. Only the next request, signed with
       // the same key, is refused.
       Reply deactivated = c.Post(c.account_url(), Json{{"status", "deactivated"}});
       EXPECT_EQ(deactivated.json["status"], "deactivated");
       return t.NewOrder(c, {"a.example.test"});
     },
     401, "unauthorized"},
    {"AnotherAccountsOrder",
     [](RefusalTest& t) {
       // Both clients are bound to the same external account, so this shows that orders belong to
       // the single ACME account. The answer is 404, as for an order that does not exist.
       Client& owner = t.Keep(t.BoundClient());
       Reply order = t.NewOrder(owner, {"a.example.test"});
       Client& other = t.Keep(t.BoundClient());
       return other.Post(order.location, std::nullopt);
     },
     404, "malformed"},
};

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           // Test names show the entry instead of an index. GoogleTest requires
                           // them to be unique and made of letters, digits and underscores.
                           return info.param.name;
                         });

TEST_F(ProtocolTest, KeyChangeMovesTheAccountToTheNewKey) {
  auto client = BoundClient();
  AccountKey new_key("ED25519");
  const std::string url = client->Base() + "/key-change";
  // The inner JWS is signed by the new key, proving its possession, and has no nonce. The outer
  // request is signed by the old key under "kid", so both keys agree to the change.
  Json inner_header = {{"alg", new_key.alg()}, {"jwk", new_key.JWK()}, {"url", url}};
  Json inner = testing::SignedBody(
      new_key, inner_header,
      Json{{"account", client->account_url()}, {"oldKey", client->key().JWK()}});
  Reply changed = client->Post(url, inner);
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The old key no longer signs for the account.
  Reply old = client->Post(client->account_url(), std::nullopt);
  // The client still signs with its old key under an unchanged account URL, so the signature no
  // longer matches the key kept for the account.
  EXPECT_EQ(old.status, 400);
  EXPECT_EQ(old.json["type"], std::string(kProblemTypePrefix) + "malformed");
}

TEST_F(ProtocolTest, AChallengeAcceptedBeforeAStopIsValidatedByTheNextRun) {
  auto client = BoundClient();
  Reply order = NewOrder(*client, {"a.example.test"});
  validations_.reset();  // the validation tasks stop
  Reply authz = client->Post(order.json["authorizations"][0].get<std::string>(), std::nullopt);
  std::string challenge_url;
  for (const Json& challenge : authz.json["challenges"]) {
    if (challenge["type"] == "dns-01") challenge_url = challenge["url"];
  }
  // The server accepts the challenge and records it as "processing" even though no task runs, and
  // the checker has not been called.
  EXPECT_EQ(client->Post(challenge_url, Json::object()).json["status"], "processing");
  EXPECT_EQ(checker_->checks, 0);
  // The new tasks run on the same server and must find the waiting challenge themselves, since
  // nothing is posted to it again. The order has a single name, so one validation makes it
  // "ready".
  validations_ = std::make_unique<morwick::testing::Background>(server_);
  EXPECT_TRUE(morwick::testing::Eventually(
      [&] { return client->Post(order.location, std::nullopt).json["status"] == "ready"; }));
}

TEST_F(ProtocolTest, ANonceIsAcceptedOnceAndAfterARestart) {
  auto client = BoundClient();
  // Takes the nonce of the last answer without sending it, so it is issued but still unused.
  const std::string nonce = client->Nonce();
  // Another server over the same database (a restart, or a second replica).
  auto reopened = OpenSQLiteStore((dir_ / "acme.db").string());
  ASSERT_TRUE(reopened.has_value());
  auto first = (*reopened)->ConsumeNonce(nonce, 1700000001);
  ASSERT_TRUE(first.has_value());
  // True means that the first server had written the nonce to the database; the second call gets
  // false because consuming it is recorded there as well.
  EXPECT_TRUE(*first);
  auto second = (*reopened)->ConsumeNonce(nonce, 1700000001);
  EXPECT_FALSE(*second);
}

// Gives the serial in the form the store and the CRL helper use, so that the maps can be compared.
// An unreadable certificate gives an empty string.
std::string SerialOf(const std::string& der) {
  auto certificate = pki::Certificate::FromDer(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  return certificate ? certificate->Serial().Hex() : "";
}

TEST_F(ProtocolTest, RevokesForTheAccountThatOrderedAndForTheCertificatesKey) {
  auto client = BoundClient();
  const AccountKey key_a("P256"), key_b("ED25519");
  const std::string a = Obtain(*client, "a.example.test", key_a);
  const std::string b = Obtain(*client, "b.example.test", key_b);
  // The account that ordered `a` gives reason 1. The revocation of `b` is signed with the
  // certificate's own key and gives none, which must be stored as 0.
  Reply by_account = Revoke(*client, a, 1);
  EXPECT_EQ(by_account.status, 200) << by_account.body;
  Reply by_key = Revoke(*client, b, nullptr, &key_b);
  EXPECT_EQ(by_key.status, 200) << by_key.body;

  std::map<std::string, int64_t> reasons;
  for (const Revocation& revocation : Revoked()) reasons[revocation.serial] = revocation.reason;
  EXPECT_EQ(reasons, (std::map<std::string, int64_t>{{SerialOf(a), 1}, {SerialOf(b), 0}}));

  std::lock_guard lock(audit_mu_);
  ASSERT_EQ(audited_.size(), 2u);
  for (const issuer::auditlog::Data& record : audited_) {
    EXPECT_EQ(record.req_operation.value, "REVOKE");
    EXPECT_EQ(record.req_interface.value, "acme");
    EXPECT_EQ(record.req_auth_type.value, "ACME");
    EXPECT_EQ(record.req_policy, "web");
  }
  // The records follow the order of the revocations. The first names the external account behind
  // the ACME account; the second has no account and is identified by the thumbprint of the
  // certificate's key.
  EXPECT_THAT(audited_[0].req_identity, ::testing::EndsWith("/externalAccount/{ops}"));
  auto audited_leaf = pki::DecodePem(audited_[0].chain_pem);
  ASSERT_TRUE(audited_leaf.has_value());
  EXPECT_EQ(std::string(audited_leaf->bytes.begin(), audited_leaf->bytes.end()), a);
  EXPECT_THAT(audited_[1].req_identity,
              ::testing::StartsWith("acme://certificateKey/{" + *Thumbprint(key_b.Public())));
}

// Declared ahead for the same mutual need as RefusalTest above.
class RevocationTest;

// One row of the revocation table. The test obtains a certificate first and hands over its owner,
// DER and key, so each entry performs only the request to be refused.
struct RevocationRefusal {
  std::string name;
  // Refused for `owner`'s certificate `der`, whose key is `key`.
  std::function<Reply(RevocationTest&, Client& owner, const std::string& der,
                      const AccountKey& key)>
      request;
  int status;
  std::string type;
  // 0 except where an entry revokes successfully before its refused request.
  size_t revoked = 0;  // revocations kept afterwards
};

class RevocationTest : public ProtocolTest,
                       public ::testing::WithParamInterface<RevocationRefusal> {
 public:
  using ProtocolTest::BoundClient;
  using ProtocolTest::Revoke;
};

TEST_P(RevocationTest, IsAProblemDocumentAndRevokesNothing) {
  const RevocationRefusal& refusal = GetParam();
  auto owner = BoundClient();
  const AccountKey key("P256");
  const std::string der = Obtain(*owner, "a.example.test", key);
  Reply reply = refusal.request(*this, *owner, der, key);
  EXPECT_EQ(reply.status, refusal.status) << reply.body;
  EXPECT_EQ(reply.content_type, "application/problem+json") << reply.body;
  EXPECT_EQ(reply.json.value("type", ""), std::string(kProblemTypePrefix) + refusal.type)
      << reply.body;
  // Counts what the store holds, so a refusal that had still recorded the revocation would be
  // noticed.
  EXPECT_EQ(Revoked().size(), refusal.revoked);
}

// `der` signed again by another key: the same serial and contents, another certificate.
std::string ResignedElsewhere(const std::string& der) {
  // d2i_X509 advances the pointer it is given, so it gets a separate one.
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &in, static_cast<long>(der.size())), X509_free);
  auto other = morwick::testing::NewKey("P256");
  // Issuer name, serial and public key stay the same and only the signature differs. Comparing
  // serials alone could not tell the result from the issued certificate.
  X509_sign(cert.get(), other.get(), EVP_sha256());
  // With a null pointer i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert.get(), &out);
  std::string resigned(reinterpret_cast<char*>(out), static_cast<size_t>(size));
  OPENSSL_free(out);
  return resigned;
}

const RevocationRefusal kRevocationRefusals[] = {
    {"ByAnotherAccount",
     [](RevocationTest& t, Client&, const std::string& der, const AccountKey&) {
       // The new client is bound to the same external account as the owner, so the right to revoke
       // belongs to the ordering ACME account and is not shared through the binding.
       return t.Revoke(*t.BoundClient(), der);
     },
     403, "unauthorized"},
    {"WithAnotherKey",
     [](RevocationTest& t, Client& owner, const std::string& der, const AccountKey&) {
       const AccountKey other("P256");
       return t.Revoke(owner, der, nullptr, &other);
     },
     403, "unauthorized"},
    {"WithTheAccountKeyAsJWK",
     [](RevocationTest& t, Client& owner, const std::string& der, const AccountKey&) {
       // The same key may revoke when the request names the account with "kid". Sent as "jwk" it
       // is only compared with the certificate's key, which is a different one.
       return t.Revoke(owner, der, nullptr, &owner.key());
     },
     403, "unauthorized"},
    {"ByADeactivatedAccount",
     [](RevocationTest& t, Client& owner, const std::string& der, const AccountKey&) {
       owner.Post(owner.account_url(), Json{{"status", "deactivated"}});
       return t.Revoke(owner, der);
     },
     401, "unauthorized"},
    {"CertificateHold",
     [](RevocationTest& t, Client& owner, const std::string& der, const AccountKey&) {
       return t.Revoke(owner, der, 6);
     },
     400, "badRevocationReason"},
    {"RemoveFromCRL",
     [](RevocationTest& t, Client& owner, const std::string& der, const AccountKey& key) {
       // Signed with the certificate's key, unlike the entries beside it, so the check of the
       // reason is covered for both ways of authorising. Code 8 is removeFromCRL in RFC 5280.
       return t.Revoke(owner, der, 8, &key);
     },
     400, "badRevocationReason"},
    {"UndefinedReason",
     [](RevocationTest& t, Client& owner, const std::string& der, const AccountKey&) {
       // RFC 5280 leaves 7 unused in the list of CRL reasons, so it is refused although it lies
       // between valid codes.
       return t.Revoke(owner, der, 7);
     },
     400, "badRevocationReason"},
    {"ReasonThatIsNotACode",
     [](RevocationTest& t, Client& owner, const std::string& der, const AccountKey&) {
       return t.Revoke(owner, der, "keyCompromise");
     },
     400, "badRevocationReason"},
    {"CertificateThatCannotBeRead",
     [](RevocationTest& t, Client& owner, const std::string& der, const AccountKey&) {
       return t.Revoke(owner, der.substr(0, der.size() / 2));
     },
     400, "malformed"},
    {"CertificateOfAnotherIssuer",
     [](RevocationTest& t, Client& owner, const std::string&, const AccountKey&) {
       // A well-formed certificate that never came from this server's issuer, so there is no order
       // behind it.
       auto block = pki::DecodePem(morwick::testing::MakeThrowawayCert().pem);
       return t.Revoke(owner, std::string(block->bytes.begin(), block->bytes.end()));
     },
     403, "unauthorized"},
    {"SameSerialSignedElsewhere",
     [](RevocationTest& t, Client& owner, const std::string& der, const AccountKey& key) {
       // The key matches the certificate, as signing again does not change the public key. Only a
       // comparison with the certificate that was issued can lead to this refusal.
       return t.Revoke(owner, ResignedElsewhere(der), nullptr, &key);
     },
     403, "unauthorized"},
    {"SecondRevocation",
     [](RevocationTest& t, Client& owner, const std::string& der, const AccountKey& key) {
       // The second request comes from another authorised signer with another reason and must
       // still be refused, with the first revocation as the only one kept.
       EXPECT_EQ(t.Revoke(owner, der, 1).status, 200);
       return t.Revoke(owner, der, 4, &key);
     },
     400, "alreadyRevoked", 1},
};

INSTANTIATE_TEST_SUITE_P(Refusals, RevocationTest, ::testing::ValuesIn(kRevocationRefusals),
                         [](const ::testing::TestParamInfo<RevocationRefusal>& info) {
                           return info.param.name;
                         });

// Holds the recording issuer's CA as its bundle and signs CRLs with it, counting them.
class CASigner : public signer::Signer {
 public:
  explicit CASigner(const morwick::testing::ThrowawayCert& ca)
      : bundle_(std::make_shared<signer::CertificateBundle>()) {
    bundle_->certificate_id = "ca-1";
    // The bundle gets its own copy of the certificate, so the issuer's CA stays the owner of the
    // original.
    bundle_->certificate = {pki::Certificate::FromX509(base::X509Ptr(X509_dup(ca.cert.get())))};
    // EvpPkeyPtr releases the key when it goes away, and so does the issuer's CA. The extra
    // reference gives each of them one to release.
    EVP_PKEY_up_ref(ca.key.get());
    key_ = *keys::InMemoryKey::Adopt(base::EvpPkeyPtr(ca.key.get()));
  }
  base::Status Cleanup() override { return base::Ok(); }
  base::Result<std::shared_ptr<const signer::CertificateBundle>> Get(
      const base::Context&) override {
    return bundle_;
  }
  base::Result<signer::SignResult> Sign(const base::Context&, pki::CertificateTemplate&,
                                        bool) override {
    // Certificates come from the recording issuer; this signer is there for CRLs only.
    return base::Fail("not used");
  }
  base::Result<std::vector<uint8_t>> SignCRL(const base::Context&,
                                             const pki::CRLTemplate& crl) override {
    // Each call counts, so the tests can tell a CRL that was signed again from one that was served
    // again.
    ++crls;
    return pki::SignCRL(crl, bundle_->certificate.front(), *key_);
  }
  base::Status Store(const base::Context&, signer::CryptoBundle) override { return base::Ok(); }
  base::Status WaitForReady(const base::Context&) override { return base::Ok(); }

  std::atomic<int> crls = 0;

 private:
  std::shared_ptr<signer::CertificateBundle> bundle_;
  std::shared_ptr<keys::InMemoryKey> key_;
};

class AcmeCRLTest : public ProtocolTest {
 protected:
  // Signs with the recording issuer's CA, so the CRL and the certificates it lists have the same
  // issuer. The "2h" is the validity on which the test's 61-minute step is based.
  void Configure(ServerOptions& options) override {
    options.config.crl = config::AcmeCRL{true, "2h"};
    signer_ = std::make_shared<CASigner>(issuer_->ca);
    options.signer = signer_;
  }

  // The CRL as served, checked against the CA; its entries by serial with their reasons.
  std::map<std::string, int> CRLEntries(Client& client, std::string* der = nullptr) {
    Reply reply = client.Send("GET", kCRLPath, "", "");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.content_type, "application/pkix-crl");
    // Hands the bytes to the caller, who can then see whether the very same CRL was served twice.
    if (der != nullptr) *der = reply.body;
    const auto* in = reinterpret_cast<const unsigned char*>(reply.body.data());
    std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(
        d2i_X509_CRL(nullptr, &in, static_cast<long>(reply.body.size())), X509_CRL_free);
    std::map<std::string, int> entries;
    // The failure is recorded without ending the test, as a function with a result requires; the
    // empty map is returned before the null CRL is used.
    if (crl == nullptr) {
      ADD_FAILURE() << "not a CRL";
      return entries;
    }
    EXPECT_EQ(X509_CRL_verify(crl.get(), X509_get0_pubkey(issuer_->ca.cert.get())), 1);
    // The stack belongs to the CRL and must not be freed. It may be null for a CRL without
    // entries; the size is then -1 and the loop does not run.
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
      const X509_REVOKED* entry = sk_X509_REVOKED_value(revoked, i);
      const ASN1_INTEGER* serial = X509_REVOKED_get0_serialNumber(entry);
      const unsigned char* data = ASN1_STRING_get0_data(serial);
      // Goes through CertificateSerial so that the key has the same form as the result of
      // SerialOf.
      const std::string hex =
          pki::CertificateSerial(std::vector<uint8_t>(data, data + ASN1_STRING_length(serial)))
              .Hex();
      ASN1_ENUMERATED* reason = static_cast<ASN1_ENUMERATED*>(
          X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr));
      // A missing reason extension counts as 0, unspecified. The decoded value is a new object
      // owned here, and freeing a null one does nothing.
      entries[hex] = reason == nullptr ? 0 : static_cast<int>(ASN1_ENUMERATED_get(reason));
      ASN1_ENUMERATED_free(reason);
    }
    return entries;
  }

  std::shared_ptr<CASigner> signer_;
};

// Issued certificates name the CRL; a revocation shows in the next CRL at once, which
// is signed again only for a change or after half its validity.
TEST_F(AcmeCRLTest, ListsRevokedCertificatesAndSignsOnlyWhenSomethingChanged) {
  auto client = BoundClient();
  const AccountKey key("P256");
  const std::string a = Obtain(*client, "a.example.test", key);
  const std::string b = Obtain(*client, "b.example.test", key);
  EXPECT_EQ(issuer_->crl_distribution_points,
            std::vector<std::string>{"https://acme.test:8443/acme/crl"});
  EXPECT_TRUE(CRLEntries(*client).empty());
  // The first CRL is empty, yet it has to be signed and served.
  EXPECT_EQ(signer_->crls, 1);

  ASSERT_EQ(Revoke(*client, a, 1).status, 200);
  ASSERT_EQ(Revoke(*client, b, 4).status, 200);
  std::string first;
  EXPECT_EQ(CRLEntries(*client, &first),
            (std::map<std::string, int>{{SerialOf(a), 1}, {SerialOf(b), 4}}));
  // Two revocations followed by one download cost one more signature, so signing waits for the
  // download instead of happening at each revocation.
  EXPECT_EQ(signer_->crls, 2);
  std::string again;
  CRLEntries(*client, &again);
  EXPECT_EQ(again, first);
  EXPECT_EQ(signer_->crls, 2);

  // Half of the two-hour validity is 60 minutes, so at 61 the CRL is signed again although its two
  // entries are unchanged.
  clock_.Advance(std::chrono::minutes(61));
  EXPECT_EQ(CRLEntries(*client).size(), 2u);
  EXPECT_EQ(signer_->crls, 3);
}

// The plain fixture configures neither a CRL nor a signer, so issued certificates must not point
// to a list that answers 404.
TEST_F(ProtocolTest, WithoutCRLsCertificatesNameNoneAndNoneIsServed) {
  auto client = BoundClient();
  Obtain(*client, "a.example.test", AccountKey("P256"));
  EXPECT_TRUE(issuer_->crl_distribution_points.empty());
  Reply crl = client->Send("GET", kCRLPath, "", "");
  EXPECT_EQ(crl.status, 404);
  EXPECT_EQ(crl.content_type, "application/problem+json");
}

}  // namespace
}  // namespace morwick::acme
