// The ACME protocol in-process: a Server over an SQLite store in a temporary
// directory, with an issuer that records what reaches it, a policy enforcer that
// refuses names under refused.test, and a challenge checker that fails identifiers
// starting with "wrong". Every refusal must be a problem document of the right type
// with nothing issued.
#include "acme/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include "acme/problem.h"
#include "acme/store.h"
#include "acme_client.h"
#include "base/clock.h"
#include "issuer/errors.h"
#include "issuer/request_context.h"
#include "keys/key_config.h"
#include "pki/pem.h"
#include "testing/background.h"
#include "testing/csr.h"
#include "testing/eventually.h"

namespace morwick::acme {
namespace {

using testing::AccountKey;
using testing::B64;
using testing::Binding;
using testing::Client;
using testing::Json;
using testing::Reply;

constexpr char kKeyID[] = "ops";

class RecordingIssuer : public issuer::Interface {
 public:
  explicit RecordingIssuer(std::shared_ptr<const auth::Authenticator> authenticator)
      : authenticator_(std::move(authenticator)) {}

  base::Result<issuer::IssueResult> IssueCertificate(
      const base::Context& ctx, const auth::AuthenticationToken& token, std::string_view policy,
      const issuer::RequestBuilder& build) const override {
    auto caller = authenticator_->Validate(ctx, token);
    if (!caller) return base::Fail(issuer::NewUnauthenticated(caller.error().message()));
    if (auto allowed = caller->authorizer->Allowed({std::string(policy)}); !allowed) {
      return base::Fail(issuer::NewPermissionDenied(allowed.error().message()));
    }
    const issuer::CertificateRequest request = build(*caller->token);
    std::lock_guard lock(mu_);
    ++calls;
    protocol = issuer::ProtocolFromContext(ctx, log::Logger());
    identity = caller->token->Identity();
    last_policy = std::string(policy);
    csr = request.csr_bytes;
    return issuer::IssueResult{nullptr, "-----BEGIN CERTIFICATE-----\nISSUED\n"};
  }
  base::Result<issuer::IssueForParamsResult> IssueCertificateForParams(
      const base::Context&, const auth::AuthenticationToken&, std::string_view,
      const issuer::ParamsRequestBuilder&) const override {
    return base::Fail("not used");
  }

  mutable std::mutex mu_;
  mutable int calls = 0;
  mutable std::string protocol, identity, last_policy, csr;

 private:
  std::shared_ptr<const auth::Authenticator> authenticator_;
};

class RefusingEnforcer : public policy::PolicyEnforcer {
 public:
  base::Result<pki::CertificateTemplate> EnforcePolicy(std::string_view,
                                                       const policy::Input& input) const override {
    auto request = input.GetEnforceRequest();
    if (!request) return base::Fail(request.error());
    for (const std::string& name : request->alt_names.dns_names) {
      if (name.ends_with("refused.test")) return base::Fail("dns name %q not allowed", name);
    }
    return pki::CertificateTemplate{};
  }
  base::Result<keys::KeyConfig> GetPolicyKeyAlgorithmDefaults(std::string_view) const override {
    return keys::KeyConfig::kP256;
  }
};

class ScriptedChecker : public ChallengeChecker {
 public:
  base::Status Check(const base::Context&, std::string_view, const Identifier& identifier,
                     std::string_view, std::string_view key_authorization) const override {
    ++checks;
    if (identifier.value.starts_with("wrong")) {
      return base::Fail(
          NewProblem(problems::kIncorrectResponse, 403,
                     "the key authorization is not " + std::string(key_authorization)));
    }
    return base::Ok();
  }
  mutable std::atomic<int> checks = 0;
};

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("acme-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto store = OpenSQLiteStore((dir_ / "acme.db").string());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = *store;
    hmac_key_.assign(32, 0x5a);
    std::vector<ExternalAccount> accounts = {
        {kKeyID, std::make_shared<const std::vector<uint8_t>>(hmac_key_),
         std::vector<std::string>{"web"}}};
    policies_ = std::make_shared<const AccountPolicies>(std::move(accounts), std::nullopt);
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
    options.clock = &clock_;
    options.retry_pause = std::chrono::milliseconds(1);
    auto server = Server::New(options);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = *server;
    validations_ = std::make_unique<morwick::testing::Background>(server_);
  }

  void TearDown() override {
    validations_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Client> NewClient(const std::string& policy = "web",
                                    const std::string& kind = "P256") {
    return std::make_unique<Client>(server_, policy, kind);
  }

  // A client with an account bound to the external account.
  std::unique_ptr<Client> BoundClient(const std::string& policy = "web",
                                      const std::string& kind = "P256") {
    auto client = NewClient(policy, kind);
    Reply reply = client->NewAccount(
        Binding(client->key(), kKeyID, hmac_key_, client->Base() + "/new-account"));
    EXPECT_EQ(reply.status, 201) << reply.body;
    return client;
  }

  Reply NewOrder(Client& client, const std::vector<std::string>& names) {
    Json identifiers = Json::array();
    for (const std::string& name : names) identifiers.push_back({{"type", "dns"}, {"value", name}});
    return client.Post(client.Base() + "/new-order", Json{{"identifiers", identifiers}});
  }

  // Answers every authorization of `order` with its http-01 challenge and waits until
  // the validations are done; returns the order as it then is.
  Json AnswerChallenges(Client& client, const Reply& order) {
    for (const Json& url : order.json["authorizations"]) {
      Reply authz = client.Post(url.get<std::string>(), std::nullopt);
      for (const Json& challenge : authz.json["challenges"]) {
        if (challenge["type"] == "http-01") {
          Reply answered = client.Post(challenge["url"].get<std::string>(), Json::object());
          EXPECT_EQ(answered.status, 200) << answered.body;
        }
      }
      EXPECT_TRUE(morwick::testing::Eventually([&] {
        return client.Post(url.get<std::string>(), std::nullopt).json["status"] != "pending";
      }));
    }
    return client.Post(order.location, std::nullopt).json;
  }

  std::string CSR(const std::vector<std::string>& names) {
    auto key = morwick::testing::NewKey("P256");
    std::string sans;
    for (const std::string& name : names) sans += (sans.empty() ? "DNS:" : ",DNS:") + name;
    const std::string pem = morwick::testing::MakeCsrPem(key.get(), {.sans = sans});
    auto block = pki::DecodePem(pem);
    return B64(std::string(block->bytes.begin(), block->bytes.end()));
  }

  Reply Finalize(Client& client, const Json& order, const std::vector<std::string>& names) {
    return client.Post(order["finalize"].get<std::string>(), Json{{"csr", CSR(names)}});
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
  std::unique_ptr<morwick::testing::Background> validations_;
};

TEST_F(ProtocolTest, DirectoryNamesThePolicysResources) {
  auto client = NewClient();
  Reply reply = client->Send("GET", "/acme/web/directory", "", "");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json["newNonce"], "https://acme.test:8443/acme/web/new-nonce");
  EXPECT_EQ(reply.json["newAccount"], "https://acme.test:8443/acme/web/new-account");
  EXPECT_EQ(reply.json["newOrder"], "https://acme.test:8443/acme/web/new-order");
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
  EXPECT_EQ(certificate.body, "-----BEGIN CERTIFICATE-----\nISSUED\n");

  EXPECT_EQ(Issued(), 1);
  EXPECT_EQ(issuer_->protocol, "acme");
  EXPECT_EQ(issuer_->last_policy, "web");
  EXPECT_THAT(issuer_->identity, ::testing::HasSubstr("/externalAccount/{ops}"));
  EXPECT_THAT(issuer_->csr, ::testing::HasSubstr("BEGIN CERTIFICATE REQUEST"));

  // The orders list names it.
  Reply orders = client->Post(client->account_url() + "/orders", std::nullopt);
  EXPECT_EQ(orders.json["orders"], Json::array({order.location}));
}

class AccountKeyTest : public ProtocolTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(AccountKeyTest, AccountsOfEveryAcceptedKeyTypeSignRequests) {
  auto client = BoundClient("web", GetParam());
  Reply account = client->Post(client->account_url(), std::nullopt);
  EXPECT_EQ(account.status, 200) << account.body;
  EXPECT_EQ(account.json["status"], "valid");
  // The same key finds the same account.
  Reply again = client->NewAccount(std::nullopt);
  EXPECT_EQ(again.status, 200) << again.body;
}

INSTANTIATE_TEST_SUITE_P(Keys, AccountKeyTest,
                         ::testing::Values("P256", "P384", "ED25519", "RSA2048"));

class RefusalTest;

struct Refusal {
  std::string name;
  std::function<Reply(RefusalTest&)> request;
  int status;
  std::string type;
};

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
  EXPECT_EQ(reply.json.value("type", ""), std::string(kProblemTypePrefix) + refusal.type)
      << reply.body;
  EXPECT_EQ(reply.json.value("status", 0), refusal.status);
  EXPECT_FALSE(reply.json.value("detail", "").empty());
  EXPECT_EQ(Issued(), 0);
}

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
       return c.Post(c.Base() + "/new-order", Json{{"identifiers", Json::array()}}, false,
                     {{"nonce", "bm90LWEtbm9uY2U"}});
     },
     400, "badNonce"},
    {"MissingNonce",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.BoundClient());
       return c.Post(c.Base() + "/new-order", Json::object(), false, {{"nonce", nullptr}});
     },
     400, "badNonce"},
    {"WrongURLInTheProtectedHeader",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.BoundClient());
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
       return ReadyOrderThenFinalize(t, {"a.example.test", "b.example.test"});
     },
     400, "badCSR"},
    {"ExpiredOrder",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.BoundClient());
       Reply order = t.NewOrder(c, {"a.example.test"});
       Json ready = t.AnswerChallenges(c, order);
       EXPECT_EQ(ready["status"], "ready");
       t.clock().Advance(std::chrono::hours(24 * 8));
       c.ForgetNonce();
       Reply again = c.Post(order.location, std::nullopt);
       EXPECT_EQ(again.json["status"], "invalid");
       return t.Finalize(c, ready, {"a.example.test"});
     },
     403, "orderNotReady"},
    {"OversizedBody",
     [](RefusalTest& t) {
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
       body["header"] = {{"kid", "x"}};
       return c.Send("POST", "/acme/web/new-account", body.dump());
     },
     400, "malformed"},
    {"SymmetricAlgorithm",
     [](RefusalTest& t) {
       Client& c = t.Keep(t.NewClient());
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
       Reply deactivated = c.Post(c.account_url(), Json{{"status", "deactivated"}});
       EXPECT_EQ(deactivated.json["status"], "deactivated");
       return t.NewOrder(c, {"a.example.test"});
     },
     401, "unauthorized"},
    {"AnotherAccountsOrder",
     [](RefusalTest& t) {
       Client& owner = t.Keep(t.BoundClient());
       Reply order = t.NewOrder(owner, {"a.example.test"});
       Client& other = t.Keep(t.BoundClient());
       return other.Post(order.location, std::nullopt);
     },
     404, "malformed"},
};

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return info.param.name;
                         });

TEST_F(ProtocolTest, KeyChangeMovesTheAccountToTheNewKey) {
  auto client = BoundClient();
  AccountKey new_key("ED25519");
  const std::string url = client->Base() + "/key-change";
  Json inner_header = {{"alg", new_key.alg()}, {"jwk", new_key.JWK()}, {"url", url}};
  Json inner = testing::SignedBody(
      new_key, inner_header,
      Json{{"account", client->account_url()}, {"oldKey", client->key().JWK()}});
  Reply changed = client->Post(url, inner);
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The old key no longer signs for the account.
  Reply old = client->Post(client->account_url(), std::nullopt);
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
  EXPECT_EQ(client->Post(challenge_url, Json::object()).json["status"], "processing");
  EXPECT_EQ(checker_->checks, 0);
  validations_ = std::make_unique<morwick::testing::Background>(server_);
  EXPECT_TRUE(morwick::testing::Eventually(
      [&] { return client->Post(order.location, std::nullopt).json["status"] == "ready"; }));
}

TEST_F(ProtocolTest, ANonceIsAcceptedOnceAndAfterARestart) {
  auto client = BoundClient();
  const std::string nonce = client->Nonce();
  // Another server over the same database (a restart, or a second replica).
  auto reopened = OpenSQLiteStore((dir_ / "acme.db").string());
  ASSERT_TRUE(reopened.has_value());
  auto first = (*reopened)->ConsumeNonce(nonce, 1700000001);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  auto second = (*reopened)->ConsumeNonce(nonce, 1700000001);
  EXPECT_FALSE(*second);
}

}  // namespace
}  // namespace morwick::acme
