/*
 * Drives the certificate REST server through curl, over a Unix socket without credentials and over
 * TLS with bearer tokens. Both fixtures register the server with a recording manager and then
 * start it from that manager; they differ in where the caller's rights come from, the optional
 * auth_config_ for the socket and TokenAuthenticator for TLS. The tests separate refusals given
 * before the issuer is reached from those the issuer gives, since only the latter say "failed to
 * issue certificate" and are counted in the metrics.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include "api/fixture.h"
#include "api/issuing.h"
#include "api/rest_server.h"
#include "api/servers.h"
#include "runtime/metrics_registry.h"

namespace morwick::api::rest {
namespace {

using testing::CurlPost;
using ::testing::HasSubstr;
using testing::RecordingManager;
using testing::Running;
using testing::Shell;
using testing::Verifies;
using testing::TempFile;
using Json = nlohmann::json;

// The process ID keeps test processes that run at the same time from using the same socket. Tests
// within one process use the path in turn.
std::string SocketPath() { return "/tmp/morwick-rest-" + std::to_string(getpid()) + ".sock"; }

// "openssl verify" of a PEM chain against the test CA: true when it verifies.
std::string MetricsText() {
  // Collects from the shared registry, so the text includes what earlier tests in this process
  // have counted.
  return prometheus::TextSerializer().Serialize(runtime::Registry().Collect());
}

// The new key goes to /dev/null because the tests need just the signed request. The subject is
// placed in single quotes for the shell, so it must not contain one, and it uses openssl's slash
// form, such as /CN=csr-client.
std::string CsrPem(const std::string& subject) {
  return Shell(
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
      "/dev/null -subj '" +
      subject + "' 2>/dev/null");
}

class RestUnixTest : public ::testing::Test {
 protected:
  // Reads auth_config_ while building the options, so a derived fixture has to fill it before
  // calling this method.
  void SetUp() override {
    Options options;
    options.manager = &manager_;
    options.tls_signer = issuing_.signer;
    options.new_issuer = issuing_.new_issuer();
    options.config.uds = config::UDSSettings{path_};
    options.auth_config = auth_config_;
    ASSERT_TRUE(Register(log::Logger(), options));
    // There is no "server/rest/tls" check to name here, unlike in the TLS fixture, because the
    // socket is served without TLS.
    running_.emplace(manager_, std::vector<std::string>{"server/rest"});
  }
  testing::CurlResult Post(const std::string& route, const std::string& body,
                           const std::vector<std::string>& headers = {
                               "Content-Type: application/json"}) {
    // curl connects to the socket; localhost in the URL is not looked up and serves only as the
    // host name of the request.
    return CurlPost("http://localhost" + route, "--unix-socket " + path_, body, headers);
  }

  std::string path_ = SocketPath();
  std::optional<config::Authentication> auth_config_;
  testing::Issuing issuing_;
  RecordingManager manager_;
  // Declared last so that the server is destroyed before the manager and the issuing set-up it
  // uses.
  std::optional<Running> running_;
};

TEST_F(RestUnixTest, IssuesKeyPairAndSignsCSR) {
  auto r = Post("/v1/certificaterequest", R"({"policyName":"web","keyType":"EC_P256",
      "subject":{"commonName":"svc","country":"DE","orgUnits":["a","b"]},
      "altNames":{"dnsNames":["x.test"],"ipAddresses":["10.0.0.1"]},"validityPeriod":"P1D"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.json();
  const std::string chain = body["certificateChain"];
  EXPECT_TRUE(Verifies(chain));
  TempFile key(body["privateKey"].get<std::string>());
  TempFile leaf(chain);
  EXPECT_EQ(Shell("openssl pkey -in " + key.path() + " -pubout 2>&1"),
            Shell("openssl x509 -in " + leaf.path() + " -noout -pubkey 2>&1"));
  // RFC2253 output lists the name parts in reverse order of their encoding, so the common name
  // comes first and the country ends the line.
  const std::string text =
      Shell("openssl x509 -in " + leaf.path() + " -noout -text -nameopt RFC2253 2>&1");
  // Stops at "OU=" so that the test does not fix the order of the two units.
  EXPECT_THAT(text, HasSubstr("Subject: CN=svc,OU="));
  EXPECT_THAT(text, HasSubstr(",C=DE\n"));
  EXPECT_THAT(text, HasSubstr("DNS:x.test, IP Address:10.0.0.1"));
  EXPECT_THAT(text, HasSubstr("ASN1 OID: prime256v1"));

  r = Post("/v1/certificatesigningrequest",
           Json{{"policyName", "web"}, {"request", CsrPem("/CN=csr-client")}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The client made the key for its signing request itself, so the server has none to return.
  EXPECT_FALSE(r.json().contains("privateKey"));
  EXPECT_TRUE(Verifies(r.json()["certificateChain"]));
  EXPECT_EQ(issuing_.interfaces(), (std::vector<std::string>{"rest:uds", "rest:uds"}));
}

TEST_F(RestUnixTest, RefusalsBeforeAndFromTheIssuer) {
  struct Case {
    std::string route;
    std::string body;
    std::string content_type;
    int status;
    Json want;
  };
  const std::string cr = "/v1/certificaterequest";
  const std::string csr = "/v1/certificatesigningrequest";
  const std::string json = "Content-Type: application/json";
  // A want of null means that the body is not compared as a whole: for a refusal the loop then
  // expects the issuer's error with a description, and for 200 the status is enough. Offsets count
  // the bytes read: in the orgUnits case the string "x" ends at byte 45, while the number 5 ends
  // at byte 15 and is reported as 16, one byte further.
  const std::vector<Case> cases = {
      {cr, R"({"policyName":""})", json, 400, {{"error", "no policy name specified"}}},
      {cr, R"({"keyType":"EC_P256"})", json, 400, {{"error", "no policy name specified"}}},
      {cr, "", "Content-Type: text/plain", 400, {{"error", "no policy name specified"}}},
      {cr,
       R"({"policyName":"web","subject":{"commonName":"a"}})",
       "Content-Type: text/plain",
       415,
       {{"message", "Unsupported Media Type"}}},
      {cr,
       R"({"policyName":"web","subject":{"commonName":"a"}})",
       "Content-Type: application/x-www-form-urlencoded",
       415,
       {{"message", "Unsupported Media Type"}}},
      {cr,
       R"({"policyName":5})",
       json,
       400,
       {{"message",
         "Unmarshal type error: expected=string, got=number, field=policyName, offset=16"}}},
      {cr,
       R"({"policyName":"web","subject":{"orgUnits":"x"}})",
       json,
       400,
       {{"message",
         "Unmarshal type error: expected=[]string, got=string, field=subject.orgUnits, "
         "offset=45"}}},
      {cr,
       R"([1])",
       json,
       400,
       {{"message",
         "Unmarshal type error: expected=rest.CertificateRequest, got=array, field=, offset=1"}}},
      {csr,
       R"({"policyName":"","request":""})",
       json,
       400,
       {{"error", "no policy name specified"}}},
      {csr,
       R"({"policyName":"web","request":""})",
       json,
       400,
       {{"error", "no certificate signing request specified"}}},
      {csr, R"({"policyName":"web","request":"junk"})", json, 403, Json()},
      // Three spaces are no key type: the policy default applies.
      {cr, R"({"policyName":"web","keyType":"   ","subject":{"commonName":"a","country":"  "}})",
       json, 200, Json()},
      // A leading space is passed on, and the issuer refuses it.
      {cr, R"({"policyName":"web","keyType":" EC_P256"})", json, 400, Json()},
      {cr, R"({"policyName":"missing"})", json, 400, Json()},
  };
  for (const Case& c : cases) {
    auto r = Post(c.route, c.body, {c.content_type});
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (!c.want.is_null()) {
      EXPECT_EQ(r.json(), c.want) << c.body;
    } else if (c.status != 200) {
      // Shows that the request got as far as the issuer; refusals made earlier are listed with
      // their exact body instead.
      EXPECT_EQ(r.json()["error"], "failed to issue certificate") << r.body;
      EXPECT_TRUE(r.json().contains("error_description")) << r.body;
    }
  }
  // A malformed body answers with the decoder's syntax error.
  auto r = Post(cr, R"({"policyName":)");
  EXPECT_EQ(r.status, 400);
  // The body is 14 bytes long and breaks off where a value should start, hence offset 14. The
  // parser's own wording after "error=" is left open.
  EXPECT_THAT(r.json()["message"].get<std::string>(), HasSubstr("Syntax error: offset=14, error="));
  // A number no double holds is refused like a syntax error, and the server goes on.
  r = Post(cr, R"({"policyName":"web","duration":1E400})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["message"], "number overflow parsing '1E400'");
  // The router answers other paths and methods.
  EXPECT_EQ(Post("/v1/other", "{}").json(), (Json{{"message", "Not Found"}}));
  auto get = Shell("curl -s -X GET --unix-socket " + path_ + " http://localhost" + cr);
  // Parsing with exceptions off turns an unreadable answer into a discarded value, so the
  // comparison fails instead of the test being ended by an exception.
  EXPECT_EQ(Json::parse(get, nullptr, false), (Json{{"message", "Method Not Allowed"}}));
}

TEST_F(RestUnixTest, MetricsCountOnlyRequestsThatReachTheIssuer) {
  // Returns the value of one series from the metrics text. The space added to the search keeps the
  // match at the end of the labels, and the number is read from just behind it. A series that is
  // not in the text yet counts as 0, so the test also works when it runs first.
  auto count = [](const std::string& line) {
    const std::string text = MetricsText();
    const size_t at = text.find(line + " ");
    return at == std::string::npos ? 0.0 : std::stod(text.substr(at + line.size() + 1));
  };
  const std::string ok = R"(morwick_rest_requests_total{method="CertificateRequest",success="1"})";
  const std::string bad = R"(morwick_rest_requests_total{method="CertificateRequest",success="0"})";
  const std::string hist =
      R"(morwick_rest_requests_duration_seconds_count{method="CertificateRequest"})";
  // Starting values are taken because other tests in this process raise the same series.
  const double ok0 = count(ok), bad0 = count(bad), hist0 = count(hist);
  ASSERT_EQ(
      Post("/v1/certificaterequest", R"({"policyName":"web","subject":{"commonName":"a"}})").status,
      200);
  // This and the next two requests all answer 400, but only the unknown policy is turned down by
  // the issuer. That gives one success, one failure and two entries in the duration histogram out
  // of four requests.
  ASSERT_EQ(Post("/v1/certificaterequest", R"({"policyName":"nope"})").status, 400);
  ASSERT_EQ(Post("/v1/certificaterequest", R"({"policyName":""})").status, 400);
  ASSERT_EQ(Post("/v1/certificaterequest", R"({"policyName":1})").status, 400);
  EXPECT_EQ(count(ok) - ok0, 1);
  EXPECT_EQ(count(bad) - bad0, 1);
  EXPECT_EQ(count(hist) - hist0, 2);
  // The help text is part of what is checked, so rewording it in the server means changing it here
  // too.
  EXPECT_THAT(MetricsText(),
              HasSubstr("# HELP morwick_rest_requests_total Total number of requests "
                        "received by the REST server. 'success' is 1 if there is no "
                        "error, 0 otherwise."));
}

TEST_F(RestUnixTest, OversizedRequestsAreRefusedAndTheServerKeepsServing) {
  // A JSON string of 9 MiB in the body gets 413. A header block over 1 MiB is refused
  // too; the server closes the connection while curl is still sending, so curl may see
  // the reset rather than the 431.
  const std::string huge_body = R"({"policyName":")" + std::string(9 << 20, 'a') + R"("})";
  EXPECT_EQ(Post("/v1/certificaterequest", huge_body).status, 413);
  // The header is 1048576 + 4096 = 1052672 letters long, too much for a command line argument on
  // Linux. It is written to a file, which curl reads because of the @ in front of the path.
  TempFile huge_header("X-Filler: " + std::string((1 << 20) + 4096, 'b') + "\n");
  EXPECT_NE(Post("/v1/certificaterequest", "{}",
                 {"Content-Type: application/json", "@" + huge_header.path()})
                .status,
            200);
  // An ordinary request after the two refusals proves that the server is still answering.
  EXPECT_EQ(
      Post("/v1/certificaterequest", R"({"policyName":"web","subject":{"commonName":"a"}})").status,
      200);
}

class RestUnixEmptyListTest : public RestUnixTest {
 protected:
  // The settings have to be in place before the base SetUp runs, since that is where they are
  // copied into the options and the server is started.
  void SetUp() override {
    auth_config_ = config::Authentication{};
    auth_config_->unix_socket = config::UnixSocket{};
    // A list that is set but empty differs from no list at all: the base fixture leaves
    // auth_config_ unset and gets certificates for "web", while here the same request must be
    // refused.
    auth_config_->unix_socket->allowed_policies = std::vector<std::string>{};
    RestUnixTest::SetUp();
  }
};

TEST_F(RestUnixEmptyListTest, EmptyPolicyListRefusesEveryPolicy) {
  auto r = Post("/v1/certificaterequest", R"({"policyName":"web","subject":{"commonName":"a"}})");
  // A 403 rather than 400 shows that the policy is known and the caller lacks the right to use it.
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.json()["error"], "failed to issue certificate");
  EXPECT_THAT(r.json()["error_description"].get<std::string>(), HasSubstr("web"));
}

class RestTlsTest : public ::testing::Test {
 protected:
  // Has to be called by each test before Post, which takes the port from running_. Without a
  // min_version the server's own default applies, which the first test below expects to shut out
  // TLS 1.2.
  void Start(std::optional<uint16_t> min_version) {
    Options options;
    options.manager = &manager_;
    options.tls_signer = issuing_.signer;
    options.new_issuer = issuing_.new_issuer();
    options.https_authenticator = std::make_shared<testing::TokenAuthenticator>();
    options.config.tls = config::TLSServerSettings{{"localhost"}, "", min_version};
    ASSERT_TRUE(Register(log::Logger(), options));
    // One TLS server is expected to bring two runnables, and the test stops here if that changes.
    ASSERT_EQ(manager_.runnables.size(), 2u);
    running_.emplace(manager_, std::vector<std::string>{"server/rest", "server/rest/tls"});
  }
  // The headers are taken by value because the content type is appended to them. The text in extra
  // goes into curl's options, for example to cap the TLS version.
  testing::CurlResult Post(const std::string& body, std::vector<std::string> headers,
                           const std::string& extra = "") {
    const std::string port = std::to_string(running_->port());
    headers.push_back("Content-Type: application/json");
    return CurlPost(
        "https://localhost:" + port + "/v1/certificaterequest",
        "--cacert " + ca_.path() + " --resolve localhost:" + port + ":127.0.0.1 " + extra, body,
        headers);
  }

  TempFile ca_{testing::TestCAPem()};
  testing::Issuing issuing_;
  RecordingManager manager_;
  std::optional<Running> running_;
};

TEST_F(RestTlsTest, BearerTokensAndTls13ByDefault) {
  Start(std::nullopt);
  // Without a bearer token the server refuses the request itself, so the error differs from the
  // one for a bad token, which is passed on and refused during issuing. Both have status 401.
  auto r = Post(R"({"policyName":"web","subject":{"commonName":"a"}})", {});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(
      r.json(),
      (Json{{"error", "failed to get token from request"},
            {"error_description", "expected Authorization header of format: \"Bearer <JWT>\""}}));
  r = Post(R"({"policyName":"web","subject":{"commonName":"a"}})", {"Authorization: Basic x"});
  EXPECT_EQ(r.status, 401);
  r = Post(R"({"policyName":"web","subject":{"commonName":"a"}})",
           {"Authorization: Bearer bad-token"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["error"], "failed to issue certificate");
  // The token is valid but its authorizer lists only "web", so the answer is 403 and not 401.
  r = Post(R"({"policyName":"locked","subject":{"commonName":"a"}})",
           {"Authorization: Bearer good-token"});
  EXPECT_EQ(r.status, 403);
  r = Post(R"({"policyName":"web","subject":{"commonName":"a"}})",
           {"Authorization: Bearer good-token"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Verifies(r.json()["certificateChain"]));
  // Five requests were sent so far and one was granted; the four refusals must leave no entry in
  // the audit list.
  EXPECT_EQ(issuing_.interfaces(), std::vector<std::string>{"rest:tcp"});
  // A TLS 1.2 client is refused.
  r = Post(R"({"policyName":"web","subject":{"commonName":"a"}})",
           {"Authorization: Bearer good-token"}, "--tls-max 1.2");
  // The handshake fails, so there is no HTTP answer, which shows up as status 0.
  EXPECT_EQ(r.status, 0);
}

TEST_F(RestTlsTest, Tls12WhenConfigured) {
  // 771 is 0x0303, the protocol number of TLS 1.2. With it as the minimum, the same curl options
  // that fail in the test above must succeed.
  Start(771);
  auto r = Post(R"({"policyName":"web","subject":{"commonName":"a"}})",
                {"Authorization: Bearer good-token"}, "--tls-max 1.2");
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace morwick::api::rest
