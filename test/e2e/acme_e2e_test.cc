// The ACME server of `morwick run` end to end with Debian's certbot: an account bound
// to an external account, an order for a name that the test's DNS responder resolves
// to 127.0.0.1, http-01 answered by certbot's standalone server or dns-01 published by
// certbot's manual hooks into the responder, and the issued chain checked against the
// served one with openssl; renewal, revocation (by the account and by the
// certificate's key, refused to another account) and the CRL that lists it. The refusals of the
// protocol are covered in-process by test/acme; here the binary, its configuration, TLS manager,
// store and issuer take part. With the test's own client (test/acme's, over HTTPS):
// two replicas sharing one PostgreSQL database serve one order, and the SQLite store
// keeps an order through a SIGKILL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "acme/acme_client.h"
#include "acme/jws_request.h"
#include "e2e/acme_stack.h"
#include "pki/pem.h"
#include "testing/csr.h"
#include "testing/http_client.h"
#include "testing/postgres_server.h"

namespace morwick::e2e {
namespace {

using Json = nlohmann::json;

constexpr char kDomain[] = "certbot.acme-e2e.test";

class AcmeE2ETest : public AcmeStack {
 protected:
  void SetUp() override {
    AcmeStack::SetUp();
    if (keys::testing::RunCommand("command -v certbot >/dev/null") != 0) {
      GTEST_SKIP() << "certbot is not installed (scripts/install-deps.sh installs it)";
    }
    AddAcmeOnSQLite();
  }

  // Runs certbot with `args` and its directories under the stack's `home`; its output
  // goes to a file that failures show.
  int Certbot(const std::string& args, std::string* output, const std::string& home = "certbot") {
    const std::string base = dir_ + "/" + home;
    return keys::testing::RunCommand("REQUESTS_CA_BUNDLE=" + emulator_->RootPath() +
                                         " certbot --non-interactive " + "--config-dir " + base +
                                         "/config --work-dir " + base + "/work --logs-dir " + base +
                                         "/logs --server " + DirectoryURL() + " " + args + " 2>&1",
                                     output);
  }
};

TEST_F(AcmeE2ETest, CertbotObtainsACertificateWithHTTP01Standalone) {
  StartEmulator(Document());
  auto morwick = RunReady(WriteConfig());
  ASSERT_TRUE(morwick->Running()) << Log();

  std::string output;
  const int code = Certbot(std::string("certonly --standalone --agree-tos ") +
                               "--register-unsafely-without-email --eab-kid e2e --eab-hmac-key " +
                               kHMACKey + " --http-01-address 127.0.0.1 --http-01-port " +
                               std::to_string(http01_port_) + " -d " + kDomain,
                           &output);
  ASSERT_EQ(code, 0) << output << Slurp(dir_ + "/certbot/logs/letsencrypt.log") << Log();

  const std::string live = dir_ + "/certbot/config/live/" + kDomain;
  const std::string fullchain = Slurp(live + "/fullchain.pem");
  EXPECT_EQ(VerifyAgainstServedChain(fullchain), "");
  std::string text;
  keys::testing::RunCommand("openssl x509 -noout -ext subjectAltName -in " + live + "/cert.pem",
                            &text);
  EXPECT_THAT(text, ::testing::HasSubstr(std::string("DNS:") + kDomain));
  // CRLs are off by default: the certificate names none.
  keys::testing::RunCommand("openssl x509 -noout -text -in " + live + "/cert.pem", &text);
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("CRL Distribution Points")));

  // The issuance went through the issuer: its metrics and the ACME server's count it.
  const std::string metrics = Metrics();
  EXPECT_THAT(metrics, ::testing::HasSubstr("morwick_acme_orders_total{state=\"valid\"} 1"));
  EXPECT_THAT(metrics, ::testing::HasSubstr(
                           "morwick_acme_validations_total{outcome=\"valid\",type=\"http-01\"} 1"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/state/acme.db"));

  // A new account without the external account's binding is refused with the
  // problem certbot shows.
  std::filesystem::remove_all(dir_ + "/certbot/config/accounts");
  const int refused = Certbot("register --agree-tos --register-unsafely-without-email", &output);
  EXPECT_NE(refused, 0);
  EXPECT_THAT(output, ::testing::HasSubstr("external"));

  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
}

TEST_F(AcmeE2ETest, CertbotObtainsRenewsAndRevokesWithDNS01ThroughManualHooks) {
  StartEmulator(Document());
  auto morwick = RunReady(WriteConfig());
  ASSERT_TRUE(morwick->Running()) << Log();

  // The hooks publish and withdraw the TXT record in the responder's directory.
  const std::string records = dir_ + "/dns-records";
  std::filesystem::create_directories(records);
  dns_.SetTXTDirectory(records);
  const std::string file = records + "/_acme-challenge.$CERTBOT_DOMAIN";
  std::string output;
  const int code =
      Certbot(std::string("certonly --manual --preferred-challenges dns --agree-tos ") +
                  "--register-unsafely-without-email --eab-kid e2e --eab-hmac-key " + kHMACKey +
                  " --manual-auth-hook 'echo $CERTBOT_VALIDATION >> " + file +
                  "' --manual-cleanup-hook 'rm -f " + file + "' -d " + "dns." + kDomain,
              &output);
  ASSERT_EQ(code, 0) << output << Slurp(dir_ + "/certbot/logs/letsencrypt.log") << Log();
  const std::string live = dir_ + "/certbot/config/live/dns." + kDomain;
  EXPECT_EQ(VerifyAgainstServedChain(Slurp(live + "/fullchain.pem")), "");
  EXPECT_FALSE(std::filesystem::exists(records + "/_acme-challenge.dns." + kDomain));
  EXPECT_THAT(
      Metrics(),
      ::testing::HasSubstr("morwick_acme_validations_total{outcome=\"valid\",type=\"dns-01\"} 1"));

  // Renewal runs the hooks certbot saved; the renewed certificate is then revoked.
  const std::string first = Slurp(live + "/cert.pem");
  ASSERT_EQ(Certbot("renew --force-renewal --no-random-sleep-on-renew", &output), 0)
      << output << Log();
  EXPECT_NE(Slurp(live + "/cert.pem"), first);
  EXPECT_EQ(VerifyAgainstServedChain(Slurp(live + "/fullchain.pem")), "");
  EXPECT_THAT(
      Metrics(),
      ::testing::HasSubstr("morwick_acme_validations_total{outcome=\"valid\",type=\"dns-01\"} 2"));
  ASSERT_EQ(Certbot("revoke --no-delete-after-revoke --cert-path " + live + "/cert.pem", &output),
            0)
      << output << Log();
  EXPECT_THAT(Metrics(),
              ::testing::HasSubstr("morwick_acme_revocations_total{reason=\"unspecified\"} 1"));

  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
}

// With CRLs on: certbot obtains a certificate that names the CRL, renews it, and
// revokes the first one as its account and the renewed one with its key; another
// account's revocation is refused, and so is a second one. The CRL, signed by the
// intermediate, lists both serials with their reasons and openssl refuses them with it.
TEST_F(AcmeE2ETest, CertbotRenewsAndRevokesAndTheCRLListsTheRevokedCertificates) {
  Json document = Document();
  document["advancedSettings"]["enableIssuanceAuditLog"] = true;
  StartEmulator(document);
  server_yaml_ += "  crl:\n    enabled: true\n";
  auto morwick = RunReady(WriteConfig());
  ASSERT_TRUE(morwick->Running()) << Log();

  const std::string domain = std::string("revoked.") + kDomain;
  const std::string standalone =
      "--http-01-address 127.0.0.1 --http-01-port " + std::to_string(http01_port_);
  const std::string eab = std::string("--eab-kid e2e --eab-hmac-key ") + kHMACKey;
  std::string output;
  ASSERT_EQ(Certbot("certonly --standalone --agree-tos --register-unsafely-without-email " + eab +
                        " " + standalone + " -d " + domain,
                    &output),
            0)
      << output << Log();
  const std::string live = dir_ + "/certbot/config/live/" + domain;
  const std::string first = Slurp(live + "/cert.pem");
  std::string text;
  keys::testing::RunCommand(
      "openssl x509 -noout -ext crlDistributionPoints -in " + live + "/cert.pem", &text);
  const std::string crl_url = "https://127.0.0.1:" + std::to_string(acme_port_) + "/acme/crl";
  EXPECT_THAT(text, ::testing::HasSubstr("URI:" + crl_url));

  ASSERT_EQ(Certbot("renew --force-renewal --no-random-sleep-on-renew " + standalone, &output), 0)
      << output << Log();
  const std::string renewed = Slurp(live + "/cert.pem");
  EXPECT_NE(renewed, first);
  EXPECT_EQ(VerifyAgainstServedChain(Slurp(live + "/fullchain.pem")), "");

  // The served chain and the CRL as files for openssl.
  const std::vector<std::string> chain = Chain();
  ASSERT_EQ(chain.size(), 2u);
  std::ofstream(dir_ + "/root.pem") << chain[0];
  std::ofstream(dir_ + "/intermediate.pem") << chain[1];
  auto fetch_crl = [&] {
    morwick::testing::HttpOptions options;
    options.ca_pem = chain[0];
    const morwick::testing::HttpResult result = morwick::testing::HttpFetch(crl_url, options);
    EXPECT_EQ(result.status, 200) << result.body;
    std::ofstream(dir_ + "/crl.der", std::ios::binary) << result.body;
    std::string pem;
    keys::testing::RunCommand(
        "openssl crl -inform DER -in " + dir_ + "/crl.der -out " + dir_ + "/crl.pem 2>&1", &pem);
    return pem;
  };
  auto verify_with_crl = [&](const std::string& certificate) {
    std::string out;
    keys::testing::RunCommand("openssl verify -crl_check -CRLfile " + dir_ + "/crl.pem -CAfile " +
                                  dir_ + "/root.pem -untrusted " + dir_ + "/intermediate.pem " +
                                  certificate + " 2>&1",
                              &out);
    return out;
  };
  EXPECT_EQ(fetch_crl(), "");
  EXPECT_THAT(verify_with_crl(live + "/cert.pem"), ::testing::HasSubstr(": OK"));

  // Another account (bound to the same external account) may not revoke it. (Debian's
  // certbot fails to show a revocation's problem document, so its log is read.)
  ASSERT_EQ(
      Certbot("register --agree-tos --register-unsafely-without-email " + eab, &output, "other"), 0)
      << output;
  EXPECT_NE(Certbot("revoke --no-delete-after-revoke --cert-path " + live + "/cert.pem", &output,
                    "other"),
            0);
  EXPECT_THAT(Slurp(dir_ + "/other/logs/letsencrypt.log"),
              ::testing::HasSubstr("urn:ietf:params:acme:error:unauthorized :: The client lacks "
                                   "sufficient authorization :: the certificate was ordered by "
                                   "another account"));

  const std::string archived = dir_ + "/certbot/config/archive/" + domain + "/cert1.pem";
  ASSERT_EQ(
      Certbot("revoke --no-delete-after-revoke --reason keycompromise --cert-path " + archived,
              &output),
      0)
      << output << Log();
  ASSERT_EQ(Certbot("revoke --no-delete-after-revoke --reason superseded --cert-path " + live +
                        "/cert.pem --key-path " + live + "/privkey.pem",
                    &output),
            0)
      << output << Log();
  EXPECT_NE(Certbot("revoke --no-delete-after-revoke --cert-path " + archived, &output), 0);
  EXPECT_THAT(Slurp(dir_ + "/certbot/logs/letsencrypt.log"),
              ::testing::HasSubstr("urn:ietf:params:acme:error:alreadyRevoked"));

  EXPECT_EQ(fetch_crl(), "");
  keys::testing::RunCommand("openssl crl -in " + dir_ + "/crl.pem -CAfile " + dir_ +
                                "/intermediate.pem -noout -text 2>&1",
                            &text);
  EXPECT_THAT(text, ::testing::HasSubstr("verify OK"));
  EXPECT_THAT(text, ::testing::HasSubstr("Key Compromise"));
  EXPECT_THAT(text, ::testing::HasSubstr("Superseded"));
  for (const std::string& certificate : {archived, live + "/cert.pem"}) {
    std::string serial;
    keys::testing::RunCommand("openssl x509 -noout -serial -in " + certificate, &serial);
    ASSERT_TRUE(serial.starts_with("serial=")) << serial;
    serial = serial.substr(7, serial.find('\n') - 7);
    EXPECT_THAT(text, ::testing::HasSubstr("Serial Number: " + serial)) << text;
    EXPECT_THAT(verify_with_crl(certificate), ::testing::HasSubstr("certificate revoked"));
  }

  const std::string metrics = Metrics();
  EXPECT_THAT(metrics,
              ::testing::HasSubstr("morwick_acme_revocations_total{reason=\"keyCompromise\"} 1"));
  EXPECT_THAT(metrics,
              ::testing::HasSubstr("morwick_acme_revocations_total{reason=\"superseded\"} 1"));
  EXPECT_EQ(Count("data.request.operation=\"REVOKE\""), 2u) << Log();

  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
}

// The test's ACME client over HTTPS to replicas of `morwick run`: each request goes to
// the replica that `replica_` names, the URLs are the ones that every replica's
// externalURL gives (the first replica's address, as a load balancer's would be).
class AcmeClientE2ETest : public AcmeStack {
 protected:
  void SetUp() override {
    AcmeStack::SetUp();
    // No REST socket: the replicas would share its path; the acme section alone serves.
    server_yaml_.clear();
  }

  // Starts replica `replica` on its own ACME port with the store settings `store`.
  std::unique_ptr<Morwick> StartReplica(int replica, const std::string& store) {
    while (static_cast<int>(acme_ports_.size()) <= replica) acme_ports_.push_back(FreePort());
    const std::string config = dir_ + "/config-" + std::to_string(replica) + ".yaml";
    std::filesystem::copy_file(
        WriteConfig(AcmeYaml(acme_ports_[replica], store, "  externalURL: " + BaseURL() + "\n")),
        config, std::filesystem::copy_options::overwrite_existing);
    return RunReady(config, replica);
  }

  std::string BaseURL() const { return "https://127.0.0.1:" + std::to_string(acme_ports_[0]); }

  std::unique_ptr<acme::testing::Client> NewClient() {
    const std::string root = Slurp(emulator_->RootPath());
    auto client = std::make_unique<acme::testing::Client>(
        BaseURL(),
        [this, root](const runtime::HttpRequest& request) {
          morwick::testing::HttpOptions options;
          options.method = request.method;
          options.body = request.body;
          options.ca_pem = root;
          options.content_type = std::string(request.headers.Get("Content-Type").value_or(""));
          const morwick::testing::HttpResult result = morwick::testing::HttpFetch(
              "https://127.0.0.1:" + std::to_string(acme_ports_[replica_]) + request.target,
              options);
          runtime::HttpResponse response;
          response.status = static_cast<int>(result.status);
          response.body = result.body;
          for (const auto& [name, value] : result.headers) response.headers.Set(name, value);
          return response;
        },
        "acme");
    acme::testing::Reply account = client->NewAccount(acme::testing::Binding(
        client->key(), "e2e", *base::Base64Decode(kHMACKey, base::kRawUrlBase64),
        client->Base() + "/new-account"));
    EXPECT_EQ(account.status, 201) << account.body;
    return client;
  }

  acme::testing::Reply NewOrder(acme::testing::Client& client, const std::string& name) {
    return client.Post(client.Base() + "/new-order",
                       Json{{"identifiers", {{{"type", "dns"}, {"value", name}}}}});
  }

  // Publishes the dns-01 answer of the order's authorization and answers its
  // challenge; returns the authorization's URL.
  std::string AnswerDNS01(acme::testing::Client& client, const acme::testing::Reply& order,
                          const std::string& name) {
    const std::string authz_url = order.json["authorizations"][0].get<std::string>();
    acme::testing::Reply authz = client.Post(authz_url, std::nullopt);
    for (const Json& challenge : authz.json["challenges"]) {
      if (challenge["type"] != "dns-01") continue;
      const std::string key_authorization =
          challenge["token"].get<std::string>() + "." + *acme::Thumbprint(client.key().Public());
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(key_authorization.data()),
             key_authorization.size(), digest);
      dns_.SetTXT(
          "_acme-challenge." + name,
          {acme::testing::B64(std::string(reinterpret_cast<char*>(digest), sizeof(digest)))});
      acme::testing::Reply answered =
          client.Post(challenge["url"].get<std::string>(), Json::object());
      EXPECT_EQ(answered.status, 200) << answered.body;
    }
    return authz_url;
  }

  // Finalizes the ready order with a CSR for `name`, waits for the certificate and
  // returns its chain (PEM).
  std::string FinalizeAndDownload(acme::testing::Client& client, const acme::testing::Reply& order,
                                  const std::string& name) {
    auto key = morwick::testing::NewKey("P256");
    auto block = pki::DecodePem(morwick::testing::MakeCsrPem(key.get(), {.sans = "DNS:" + name}));
    const std::string csr =
        acme::testing::B64(std::string(block->bytes.begin(), block->bytes.end()));
    acme::testing::Reply finalized =
        client.Post(order.json["finalize"].get<std::string>(), Json{{"csr", csr}});
    EXPECT_EQ(finalized.status, 200) << finalized.body;
    Json state;
    EXPECT_TRUE(Eventually(
        [&] {
          state = client.Post(order.location, std::nullopt).json;
          return state["status"] != "processing";
        },
        std::chrono::seconds(30)));
    if (state["status"] != "valid") return "order: " + state.dump();
    return client.Post(state["certificate"].get<std::string>(), std::nullopt).body;
  }

  bool AuthorizationValid(acme::testing::Client& client, const std::string& authz_url) {
    return Eventually(
        [&] { return client.Post(authz_url, std::nullopt).json["status"] == "valid"; },
        std::chrono::seconds(30));
  }

  std::vector<int> acme_ports_;
  int replica_ = 0;  // where the client's next request goes
};

// Two replicas on one PostgreSQL database serve one client: each request's nonce
// comes from the other replica's answer, the order made on one is validated, finalized
// and downloaded on the other.
TEST_F(AcmeClientE2ETest, TwoReplicasShareOnePostgreSQLDatabase) {
  morwick::testing::PostgresServer& postgres = morwick::testing::PostgresServer::Shared();
  if (!postgres.skip_reason().empty()) GTEST_SKIP() << postgres.skip_reason();
  ASSERT_EQ(postgres.error(), "");
  const std::string conninfo = postgres.NewDatabase();
  ASSERT_NE(conninfo, "") << postgres.error();
  const std::string conninfo_file = dir_ + "/acme-db.conn";
  std::ofstream(conninfo_file) << conninfo << "\n";
  StartEmulator(Document());
  const std::string store = "postgresConnectionFile: " + conninfo_file;
  auto first = StartReplica(0, store);
  ASSERT_TRUE(first->Running()) << Log(0);
  auto second = StartReplica(1, store);
  ASSERT_TRUE(second->Running()) << Log(1);

  const std::string name = "replicas.acme-e2e.test";
  replica_ = 0;
  auto client = NewClient();
  replica_ = 1;
  acme::testing::Reply order = NewOrder(*client, name);
  ASSERT_EQ(order.status, 201) << order.body << Log(1);
  replica_ = 0;
  const std::string authz_url = AnswerDNS01(*client, order, name);
  replica_ = 1;
  ASSERT_TRUE(AuthorizationValid(*client, authz_url)) << Log(0);
  replica_ = 0;
  const std::string chain = FinalizeAndDownload(*client, order, name);
  EXPECT_EQ(VerifyAgainstServedChain(chain), "") << chain;

  // A nonce is good once, whichever replica takes it.
  replica_ = 1;
  const std::string nonce = client->Nonce();  // from replica 0's last answer
  replica_ = 1;
  EXPECT_EQ(client->Post(order.location, std::nullopt, false, Json{{"nonce", nonce}}).status, 200);
  replica_ = 0;
  acme::testing::Reply reused =
      client->Post(order.location, std::nullopt, false, Json{{"nonce", nonce}});
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.json["type"], "urn:ietf:params:acme:error:badNonce");
  // The connection string (and its password) is never logged.
  for (int replica : {0, 1}) {
    EXPECT_EQ(Log(replica).find(postgres.password()), std::string::npos);
  }

  first->Signal(SIGTERM);
  second->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << Log(0);
  EXPECT_EQ(second->Wait(), 0) << Log(1);
}

// An order made and answered, then the process killed without a chance to clean up:
// the next run has the account, the order and the nonce of the last answer, and the
// order is finalized.
TEST_F(AcmeClientE2ETest, TheSQLiteStoreKeepsAnOrderThroughSIGKILL) {
  StartEmulator(Document());
  const std::string store = "sqlitePath: " + dir_ + "/state/acme.db";
  auto morwick = StartReplica(0, store);
  ASSERT_TRUE(morwick->Running()) << Log();

  const std::string name = "killed.acme-e2e.test";
  auto client = NewClient();
  acme::testing::Reply order = NewOrder(*client, name);
  ASSERT_EQ(order.status, 201) << order.body;
  const std::string authz_url = AnswerDNS01(*client, order, name);
  morwick->Signal(SIGKILL);
  morwick->Wait();

  morwick = StartReplica(0, store);
  ASSERT_TRUE(morwick->Running()) << Log();
  ASSERT_TRUE(AuthorizationValid(*client, authz_url)) << Log();
  const std::string chain = FinalizeAndDownload(*client, order, name);
  EXPECT_EQ(VerifyAgainstServedChain(chain), "") << chain;

  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
}

}  // namespace
}  // namespace morwick::e2e
