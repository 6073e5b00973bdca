/*
 * Starts the gRPC server on a Unix socket and on TCP with TLS, and tests it from outside with a
 * Python client and openssl. The client makes a series of calls and prints one JSON object keyed
 * by call name, holding status codes and responses. Outcomes that both transports share are
 * checked in one helper; each test then adds what differs, such as authentication, metrics or TLS
 * versions. Servers are registered with a recording manager first and run from it afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "api/fixture.h"
#include "api/grpc_server.h"
#include "api/issuing.h"
#include "api/servers.h"
#include "runtime/metrics_registry.h"

namespace morwick::api::grpcapi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingManager;
using testing::Running;
using testing::Shell;
using testing::Verifies;
using testing::TempFile;
using Json = nlohmann::json;

// Recognises the key from openssl's description of it. For any other key it returns the whole
// text, so a failed comparison prints what openssl said.
std::string KeyAlgorithm(const std::string& key_pem) {
  TempFile key(key_pem);
  const std::string text = Shell("openssl pkey -in " + key.path() + " -noout -text 2>&1");
  if (text.find("Private-Key: (2048 bit") != std::string::npos &&
      text.find("modulus") != std::string::npos) {
    return "RSA_2048";
  }
  if (text.find("prime256v1") != std::string::npos) return "EC_P256";
  return text;
}

// Runs the Python grpcio client against `target` and returns its outcomes.
Json RunPythonClient(const std::string& target, const std::string& extra) {
  // The request goes to standard output and from there into the file. Its private key is
  // discarded, since the server needs only the CSR, and error output is kept out of the PEM.
  TempFile csr(
      Shell("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
            "-subj /CN=csr-grpc 2>/dev/null"));
  const std::string out = Shell("/usr/bin/python3 " MORWICK_SOURCE_DIR
                                "/test/api/grpc_client.py "
                                "--proto-dir " MORWICK_SOURCE_DIR "/proto --target '" +
                                target + "' --csr " + csr.path() + " " + extra + " 2>&1");
  // With exceptions turned off, bad JSON gives a discarded value, and the check below prints the
  // raw output, including any Python traceback.
  Json result = Json::parse(out, nullptr, false);
  EXPECT_FALSE(result.is_discarded()) << out;
  return result;
}

void ExpectCommonOutcomes(const Json& r) {
  // Codes are the numeric gRPC statuses: 0 is OK, 3 INVALID_ARGUMENT, 5 NOT_FOUND and 8
  // RESOURCE_EXHAUSTED. Calls whose response is read next use ASSERT, as a failed call has no
  // chain or key to look at.
  ASSERT_EQ(r["ec"]["code"], 0) << r["ec"];
  EXPECT_EQ(r["oversized"]["code"], 8) << r["oversized"];  // RESOURCE_EXHAUSTED
  EXPECT_TRUE(Verifies(r["ec"]["response"]["chain"]));
  EXPECT_EQ(KeyAlgorithm(r["ec"]["response"]["key"]), "EC_P256");
  // Key type 0 is present, so the issuer gets RSA_2048; absent leaves the policy default.
  ASSERT_EQ(r["rsa_zero"]["code"], 0) << r["rsa_zero"];
  EXPECT_EQ(KeyAlgorithm(r["rsa_zero"]["response"]["key"]), "RSA_2048");
  ASSERT_EQ(r["default_type"]["code"], 0) << r["default_type"];
  EXPECT_EQ(KeyAlgorithm(r["default_type"]["response"]["key"]), "EC_P256");
  EXPECT_EQ(r["public_key_and_type"]["code"], 3) << r["public_key_and_type"];
  EXPECT_EQ(r["csr_empty"], (Json{{"code", 3}, {"details", "invalid CSR value"}}));
  EXPECT_EQ(r["csr_absent"], (Json{{"code", 3}, {"details", "invalid CSR value"}}));
  // An empty policy name is left to the issuer (or the authorizer) to refuse.
  EXPECT_NE(r["no_policy"]["code"], 0) << r["no_policy"];
  ASSERT_EQ(r["csr"]["code"], 0) << r["csr"];
  EXPECT_TRUE(Verifies(r["csr"]["response"]["chain"]));
  // Both reflection versions must give the same answers, so that older and newer clients see the
  // same services.
  for (const char* version : {"reflection_v1", "reflection_v1alpha"}) {
    EXPECT_THAT(r[version]["services"],
                ElementsAre("certificates.service.v1alpha1.CertificateRequestService",
                            "certificates.service.v1alpha1.CertificateSigningRequestService",
                            "grpc.reflection.v1.ServerReflection",
                            "grpc.reflection.v1alpha.ServerReflection"))
        << version;
    EXPECT_THAT(
        r[version]["methods"],
        ElementsAre("certificates.service.v1alpha1.CertificateSigningRequestService/Create"));
    EXPECT_THAT(r[version]["files"], ElementsAre("v1alpha1/service/certificatesigningrequest.proto",
                                                 "v1alpha1/certificatesigningrequest.proto"));
    EXPECT_EQ(r[version]["not_found"], 5);
  }
}

// Reads one series from the text form of the registry. The name must carry its full label set as
// serialised; the space added to the search stops it matching a longer name. A series that does
// not exist yet reads as 0, so differences also work before the first request.
double MetricValue(const std::string& series) {
  const std::string text = prometheus::TextSerializer().Serialize(runtime::Registry().Collect());
  const size_t at = text.find(series + " ");
  return at == std::string::npos ? 0.0 : std::stod(text.substr(at + series.size() + 1));
}

TEST(GRPCServerTest, UnixSocketServesBothServicesAndReflection) {
  // The process ID keeps test processes running at the same time off each other's socket.
  const std::string path = "/tmp/morwick-grpc-" + std::to_string(getpid()) + ".sock";
  // A stale socket file from an earlier run is replaced.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Closing the descriptor does not remove the file that bind created, so the server finds the
    // path taken.
    close(fd);
  }
  testing::Issuing issuing;
  RecordingManager manager;
  Options options;
  options.manager = &manager;
  options.tls_signer = issuing.signer;
  options.new_issuer = issuing.new_issuer();
  options.config.uds = config::UDSSettings{path};
  ASSERT_TRUE(Register(log::Logger(), options));
  // Declared after manager and issuing, so it is destroyed before them.
  Running running(manager, {"server/grpc"});

  const std::string csr_total =
      R"(morwick_grpc_requests_total{method="certificates.service.v1alpha1.CertificateSigningRequestService/Create",success="0"})";
  const std::string csr_hist =
      R"(morwick_grpc_requests_duration_seconds_count{method="/certificates.service.v1alpha1.CertificateSigningRequestService/Create"})";
  // The registry is shared by the whole process, so the test compares differences, not absolute
  // values.
  const double total0 = MetricValue(csr_total);
  const double hist0 = MetricValue(csr_hist);

  Json r = RunPythonClient("unix:" + path, "");
  ExpectCommonOutcomes(r);
  // The Unix socket has no credential check; "locked" is only refused by the JWT test
  // authenticator.
  EXPECT_EQ(r["locked"]["code"], 0);
  EXPECT_EQ(issuing.interfaces().front(), "grpc:uds");
  // The two "invalid CSR value" calls are counted with success 0, without and with "/".
  EXPECT_EQ(MetricValue(csr_total) - total0, 2);
  // The histogram has no success label, so the valid "csr" call counts too: 2 refused + 1 issued =
  // 3.
  EXPECT_EQ(MetricValue(csr_hist) - hist0, 3);
}

class GRPCTlsTest : public ::testing::Test {
 protected:
  void Start(std::optional<uint16_t> min_version) {
    Options options;
    options.manager = &manager_;
    options.tls_signer = issuing_.signer;
    options.new_issuer = issuing_.new_issuer();
    options.https_authenticator = std::make_shared<testing::TokenAuthenticator>();
    // An empty min_version leaves the choice to the server's default, which the first TLS test
    // pins down.
    options.config.tls = config::TLSServerSettings{{"localhost"}, "", min_version};
    ASSERT_TRUE(Register(log::Logger(), options));
    running_.emplace(manager_, std::vector<std::string>{"server/grpc", "server/grpc/tls"});
  }
  // The protocol openssl s_client negotiates with `flags` (ALPN h2 required), or "" when
  // refused. Standard input stays open for a second so that s_client reports the
  // handshake before it closes.
  std::string Handshake(const std::string& flags) {
    const std::string out = Shell("sleep 1 | timeout 10 openssl s_client -connect 127.0.0.1:" +
                                  std::to_string(running_->port()) +
                                  " -servername localhost -alpn h2 " + flags + " 2>&1");
    const size_t at = out.find("\nNew, ");
    if (at == std::string::npos || out.find("ALPN protocol: h2") == std::string::npos) return "";
    // The line looks like "New, TLSv1.3, Cipher is ...". Six characters skip the newline and "New,
    // ", and the text up to the next comma is the protocol. Without a handshake openssl prints
    // "(NONE)" there.
    const std::string protocol = out.substr(at + 6, out.find(',', at + 6) - at - 6);
    return protocol == "(NONE)" ? "" : protocol;
  }

  testing::Issuing issuing_;
  RecordingManager manager_;
  // Optional because it can only be built once Start has registered the servers. Declared after
  // issuing_ and manager_, so it is destroyed before them.
  std::optional<Running> running_;
  TempFile ca_{testing::TestCAPem()};
};

TEST_F(GRPCTlsTest, TcpWithTlsAndBearerTokens) {
  Start(std::nullopt);
  // A client that connects and never sends a byte does not hold up the others.
  int idle = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(running_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connection completes in TCP but never begins a TLS handshake. It stays open until all
  // client calls are done, so a server that handled handshakes one at a time would hang here.
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  Json r = RunPythonClient("localhost:" + std::to_string(running_->port()),
                           "--ca " + ca_.path() + " --token good-token");
  ExpectCommonOutcomes(r);
  // Here the authenticator comes into play: 7 is PERMISSION_DENIED for a caller who is known but
  // not allowed, 16 is UNAUTHENTICATED for a missing header, and 2 is UNKNOWN for a header of the
  // wrong form.
  EXPECT_EQ(r["locked"]["code"], 7) << r["locked"];
  EXPECT_EQ(r["no_authorization"],
            (Json{{"code", 16}, {"details", "authorization was not provided"}}));
  EXPECT_EQ(r["basic"],
            (Json{{"code", 2},
                  {"details", "expected Authorization header of format: \"Bearer <JWT>\""}}));
  EXPECT_EQ(issuing_.interfaces().front(), "grpc:tcp");
  close(idle);

  // Without a configured minimum the server takes TLS 1.3 and refuses a client limited to 1.2.
  EXPECT_EQ(Handshake(""), "TLSv1.3");
  EXPECT_EQ(Handshake("-tls1_2"), "");
}

TEST_F(GRPCTlsTest, Tls12WhenConfigured) {
  // 771 is 0x0303, the protocol number of TLS 1.2. The client offers nothing newer, so the
  // handshake succeeds only if the setting reaches the listener.
  Start(771);
  EXPECT_EQ(Handshake("-tls1_2"), "TLSv1.2");
}

}  // namespace
}  // namespace morwick::api::grpcapi
