/*
 * Drives a TLS certificate manager with a fake clock and a signer that can be told to fail, and
 * watches which certificate it hands out. The fixture runs the manager as a background task; tests
 * wait until it sleeps on the clock, advance the time, then wait for the effect. Two tests put the
 * manager behind an HTTPS server and a gRPC server, to show that open connections survive a
 * renewal and new ones get the new certificate. The last two cover start errors and the checks
 * made on registration.
 */
#include "api/tls_manager.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "api/fixture.h"
#include "api/grpc_credentials.h"
#include "api/grpc_reflection.h"
#include "pki/helpers.h"
#include "runtime/http_server.h"
#include "testing/background.h"
#include "testing/eventually.h"

namespace morwick::api {
namespace {

using ::testing::HasSubstr;
using testing::NewSigner;
using testing::RecordingManager;

// Delegates to a real signer until told to fail.
class SwitchableSigner : public signer::Signer {
 public:
  explicit SwitchableSigner(std::shared_ptr<signer::Signer> inner) : inner_(std::move(inner)) {}
  base::Status Cleanup() override { return inner_->Cleanup(); }
  base::Result<std::shared_ptr<const signer::CertificateBundle>> Get(
      const base::Context& ctx) override {
    return inner_->Get(ctx);
  }
  base::Result<signer::SignResult> Sign(const base::Context& ctx, pki::CertificateTemplate& tmpl,
                                        bool internal_use) override {
    // Counted before the failure check, so a refused attempt counts too: once the first
    // certificate is signed, a count of 2 tells a test that the failing renewal was tried.
    ++signs;
    internal_flags += internal_use ? 1 : 0;
    if (fail) return base::Fail("signer broken");
    return inner_->Sign(ctx, tmpl, internal_use);
  }
  base::Result<std::vector<uint8_t>> SignCRL(const base::Context& ctx,
                                             const pki::CRLTemplate& crl) override {
    return inner_->SignCRL(ctx, crl);
  }
  base::Status Store(const base::Context& ctx, signer::CryptoBundle bundle) override {
    return inner_->Store(ctx, std::move(bundle));
  }
  base::Status WaitForReady(const base::Context& ctx) override { return inner_->WaitForReady(ctx); }

  // Atomic because the test thread reads and sets these while the manager's background task is
  // calling Sign.
  std::atomic<bool> fail{false};
  std::atomic<int> signs{0};
  std::atomic<int> internal_flags{0};

 private:
  std::shared_ptr<signer::Signer> inner_;
};

// The certificate's serial number in hexadecimal; empty without a certificate.
std::string SerialHex(X509* cert) {
  if (cert == nullptr) return "";
  // OpenSSL allocates both the BIGNUM and the hex string for the caller, so the text is copied
  // into a std::string before the two are freed.
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

using morwick::testing::Eventually;

struct Running {
  // Members are destroyed in reverse order, so the task goes first and the clock, which the
  // manager keeps using, goes last. Keep it declared above them.
  base::FakeClock clock{std::chrono::system_clock::now()};
  std::shared_ptr<SwitchableSigner> signer = std::make_shared<SwitchableSigner>(NewSigner());
  std::shared_ptr<TLSManager> manager;
  // Empty until Start, so a test can look at the manager before it runs, or call the manager's own
  // Start directly.
  std::optional<morwick::testing::Background> task;

  explicit Running(std::vector<std::string> dns = {"localhost"},
                   std::vector<pki::IPAddress> ips = {}) {
    manager = std::make_shared<TLSManager>(log::Logger(), std::move(ips), std::move(dns), signer,
                                           clock, std::chrono::seconds(60));
  }
  void Start() { task.emplace(manager); }
  // Null while the manager has no certificate yet; SerialHex turns that into an empty string.
  X509* Leaf() {
    auto creds = manager->GetCertificate({});
    return creds ? creds->chain.front().get() : nullptr;
  }
  std::string LeafSerial() { return SerialHex(Leaf()); }
  // One sleeper on the clock means the manager has finished its current work and is waiting for a
  // renewal or a retry. Advance the clock only after this, or the time may move before the wait
  // has begun.
  bool Parked() {
    return Eventually([&] { return clock.Sleepers() == 1; });
  }
};

std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> names;
  // This is a decoded copy that has to be freed here. It is null when the certificate lacks the
  // extension; the count is then not positive and the loop is skipped.
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    if (name->type == GEN_DNS) {
      names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(
                                   ASN1_STRING_get0_data(name->d.dNSName))));
    } else if (name->type == GEN_IPADD) {
      // Gives the length and not the address: 4 for IPv4, 16 for IPv6. That is enough to tell
      // which form was written.
      names.push_back("IP:" + std::to_string(ASN1_STRING_length(name->d.iPAddress)));
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

TEST(TLSManagerTest, ServesOneHourServerCertificateSignedForInternalUse) {
  Running r({"api.example"}, {pki::ParseIPAddress("10.0.0.1").value()});
  EXPECT_EQ(r.manager->Ready().error().message(), "not ready");
  EXPECT_EQ(r.manager->GetCertificate({}).error().message(), "not ready");
  // The manager is not running yet, so waiting with a live context would block. A context that is
  // already cancelled makes the wait fail at once.
  auto [given_up, give_up] = base::WithCancel(base::Context::Background());
  give_up();
  EXPECT_FALSE(r.manager->WaitForCertificate(given_up).has_value());
  r.Start();
  ASSERT_TRUE(r.Parked());
  ASSERT_TRUE(r.manager->Ready());
  EXPECT_TRUE(r.manager->WaitForCertificate(base::Context::Background()).has_value());
  // The requested name does not choose the certificate: other.example is not among its names, and
  // the same certificate is still returned.
  auto creds = r.manager->GetCertificate({"other.example"}).value();
  ASSERT_EQ(creds.chain.size(), 1u);  // the self-signed test CA is left out
  X509* leaf = creds.chain.front().get();
  EXPECT_EQ(X509_check_private_key(leaf, creds.private_key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(creds.private_key.get()), 256);
  EXPECT_EQ(X509_get_extended_key_usage(leaf), XKU_SSL_SERVER);
  EXPECT_EQ(X509_get_key_usage(leaf),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_check_ca(leaf), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(leaf)), 0);
  // IPv4 addresses are written in their 4-byte form.
  EXPECT_THAT(SubjectAltNames(leaf), ::testing::ElementsAre("DNS:api.example", "IP:4"));
  int days = 0, seconds = 0;
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(leaf), X509_get0_notAfter(leaf));
  // ASN1_TIME_diff splits the span into whole days and remaining seconds, so both are added up;
  // one hour is 0 days and 3600 seconds.
  EXPECT_EQ(days * 86400 + seconds, 3600);
  // The two counters stay equal only if internal_use was true in each Sign call, so one signing
  // without it would fail here.
  EXPECT_EQ(r.signer->internal_flags.load(), r.signer->signs.load());
}

TEST(TLSManagerTest, RenewsAtTwoThirdsAndKeepsCertificateWhenRenewalFails) {
  Running r;
  r.Start();
  ASSERT_TRUE(r.Parked());
  const std::string first = r.LeafSerial();
  // Two thirds of the one-hour lifetime is 40 minutes. At 39:59 nothing may happen yet, and the
  // short real sleep gives a renewal that came too early time to show up.
  r.clock.Advance(std::chrono::minutes(40) - std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(r.LeafSerial(), first);

  // Set before the last second passes, so that the renewal due at 40 minutes meets the broken
  // signer.
  r.signer->fail = true;
  r.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return r.signer->signs.load() == 2; }));
  ASSERT_TRUE(r.Parked());  // the one-minute retry wait
  EXPECT_EQ(r.LeafSerial(), first);
  EXPECT_TRUE(r.manager->Ready());

  r.signer->fail = false;
  r.clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(Eventually([&] { return r.LeafSerial() != first; }));
  // Cancelling during a wait ends Start with success.
  ASSERT_TRUE(r.Parked());
  EXPECT_TRUE(r.task->Stop());
}

// A TLS 1.3 client connection to 127.0.0.1:`port` that sends HTTP/1.1 requests with
// keep-alive, or, with `alpn` "h2", only completes the handshake.
class KeepAliveClient {
 public:
  // No peer verification is configured, so the handshake accepts whatever certificate the server
  // presents; the tests compare serial numbers instead.
  explicit KeepAliveClient(int port, const std::string& alpn = "") {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!alpn.empty()) {
      // ALPN wants each protocol name preceded by its length in one byte: "h2" becomes the byte 2
      // followed by the two letters.
      const std::string protocols = static_cast<char>(alpn.size()) + alpn;
      SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(protocols.data()),
                              static_cast<unsigned int>(protocols.size()));
    }
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect or handshake is just remembered here. Get then returns an empty string,
    // which matches no expected status line, so the failure shows up in the test.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = connected_ && SSL_connect(ssl_) == 1;
  }
  ~KeepAliveClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    // SSL_set_fd leaves the socket with its caller, so SSL_free does not close it.
    close(fd_);
  }
  // The status line of the answer to one GET on this connection.
  std::string Get() {
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (!connected_ || SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) {
      return "";
    }
    std::string answer;
    char buf[4096];
    // An answer can arrive in several pieces, so reading goes on until the end of the headers
    // followed by the body "ok". Stopping earlier could leave part of this answer for the next Get
    // on the same connection.
    while (answer.find("\r\n\r\nok") == std::string::npos) {
      const int n = SSL_read(ssl_, buf, sizeof(buf));
      if (n <= 0) return "";
      answer.append(buf, static_cast<size_t>(n));
    }
    return answer.substr(0, answer.find("\r\n"));
  }
  // The serial of the certificate the server presented.
  std::string PeerSerial() { return SerialHex(SSL_get0_peer_certificate(ssl_)); }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

TEST(TLSManagerTest, RenewalKeepsConnectionsInFlight) {
  Running r;
  r.Start();
  ASSERT_TRUE(r.Parked());
  auto server = runtime::ServeHTTPSoverTCP(
      log::Logger(),
      [](const runtime::HttpRequest&) {
        // KeepAliveClient::Get looks for this body to know that the answer is complete; change
        // both together.
        return runtime::HttpResponse{200, {}, "ok", {}};
      },
      0, std::make_shared<TLSSettings>(r.manager, TLS1_3_VERSION));
  morwick::testing::Background serving(server);
  ASSERT_TRUE(server->WaitForReady(base::Context::Background()));
  // Port 0 above lets the system pick a free port, so the real number is asked for once the server
  // is ready.
  const int port = server->Port().value();

  KeepAliveClient open_before(port);
  EXPECT_EQ(open_before.Get(), "HTTP/1.1 200 OK");
  const std::string first = r.LeafSerial();
  EXPECT_EQ(open_before.PeerSerial(), first);

  r.clock.Advance(std::chrono::minutes(40));
  ASSERT_TRUE(Eventually([&] { return r.LeafSerial() != first; }));
  // The open connection keeps working; a new one gets the renewed certificate.
  EXPECT_EQ(open_before.Get(), "HTTP/1.1 200 OK");
  // The first client cannot show the renewal, since its certificate was settled in its handshake;
  // a second handshake is needed.
  KeepAliveClient opened_after(port);
  EXPECT_EQ(opened_after.Get(), "HTTP/1.1 200 OK");
  EXPECT_EQ(opened_after.PeerSerial(), r.LeafSerial());
}

// True when a reflection call on `channel` lists the server's services.
bool ListsServices(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = grpc::reflection::v1::ServerReflection::NewStub(channel);
  grpc::ClientContext context;
  // Turns a server that never answers into a false result after ten seconds instead of a hanging
  // test.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto stream = stub->ServerReflectionInfo(&context);
  grpc::reflection::v1::ServerReflectionRequest request;
  request.set_list_services("");
  grpc::reflection::v1::ServerReflectionResponse response;
  // Read is tried only if Write succeeded. The stream is finished in both cases, because Finish
  // gives the call's final status, which also has to be good.
  const bool answered = stream->Write(request) && stream->Read(&response);
  stream->WritesDone();
  return stream->Finish().ok() && answered && response.has_list_services_response();
}

// gRPC does the TLS handshakes of its server itself, with the manager's certificate
// asked for on each new connection.
TEST(TLSManagerTest, RenewalReachesGRPCConnections) {
  Running r;
  r.Start();
  ASSERT_TRUE(r.Parked());
  auto settings = std::make_shared<TLSSettings>(r.manager, TLS1_3_VERSION);
  // Watches the settings without owning them. The shared pointer itself is moved into the
  // credentials below, so once the block ends a reference that is left over would have to be held
  // on gRPC's side.
  const std::weak_ptr<TLSSettings> released = settings;
  {
    // gRPC needs a registered service to outlive its server, so this is declared before the server
    // and destroyed after it.
    grpcapi::ServerReflectionV1 reflection({"grpc.reflection.v1.ServerReflection"});
    grpc::ServerBuilder builder;
    builder.RegisterService(&reflection);
    int port = 0;
    builder.AddListeningPort(
        "127.0.0.1:0",
        std::make_shared<grpcapi::ServingCredentials>(log::Logger(), std::move(settings)), &port);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    ASSERT_NE(port, 0);

    grpc::SslCredentialsOptions trust;
    trust.pem_root_certs = testing::TestCAPem();
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("localhost");
    const auto open_before = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                       grpc::SslCredentials(trust), args);
    EXPECT_TRUE(ListsServices(open_before));
    const std::string first = r.LeafSerial();
    // The channel is not asked for its peer's certificate. A separate raw handshake, offering h2
    // because gRPC runs over HTTP/2, reads the serial instead.
    EXPECT_EQ(KeepAliveClient(port, "h2").PeerSerial(), first);

    r.clock.Advance(std::chrono::minutes(40));
    ASSERT_TRUE(Eventually([&] { return r.LeafSerial() != first; }));
    // The open connection keeps working; a new one gets the renewed certificate.
    EXPECT_TRUE(ListsServices(open_before));
    EXPECT_EQ(open_before->GetState(false), GRPC_CHANNEL_READY);
    EXPECT_EQ(KeepAliveClient(port, "h2").PeerSerial(), r.LeafSerial());
    server->Shutdown();
  }
  // Nothing of gRPC's keeps the settings, and the manager behind them, alive.
  EXPECT_TRUE(released.expired());
}

TEST(TLSManagerTest, CancellingTheRetryWaitEndsWithSuccess) {
  Running r;
  r.Start();
  ASSERT_TRUE(r.Parked());
  r.signer->fail = true;
  r.clock.Advance(std::chrono::minutes(40));
  // The second sign call shows that the 40-minute wait is over, so the sleeper found next belongs
  // to the retry wait.
  ASSERT_TRUE(Eventually([&] { return r.signer->signs.load() == 2; }));
  ASSERT_TRUE(r.Parked());
  EXPECT_TRUE(r.task->Stop());
}

TEST(TLSManagerTest, StartFailures) {
  {
    Running r;
    r.signer->fail = true;
    // Failing to sign the first certificate ends Start with an error, unlike a failed renewal,
    // which is retried. A second call is refused even though the first one failed.
    auto status = r.manager->Start(base::Context::Background());
    EXPECT_EQ(status.error().message(), "failed to sign tls certificate: signer broken");
    EXPECT_EQ(r.manager->Start(base::Context::Background()).error().message(), "already started");
  }
  {
    base::FakeClock clock;
    // Without a bundle the signer is not ready, so Start has to wait for it, and the cancelled
    // context ends that wait.
    TLSManager manager(log::Logger(), {}, {}, NewSigner(/*with_bundle=*/false), clock,
                       std::chrono::seconds(60));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    EXPECT_EQ(manager.Start(ctx).error().message(), "waiting for signer: context canceled");
  }
}

TEST(TLSManagerTest, RegisterChecksAddressAndMinimumVersion) {
  struct Case {
    std::string ip;
    std::optional<uint16_t> min;
    bool dev;
    std::string want;  // the minimum version, or the error
  };
  // 771 is TLS 1.2 and 772 is TLS 1.3. The default is 772, or 771 in dev mode. 770 is refused
  // normally, while dev mode accepts it and raises it to 771.
  const std::vector<Case> cases = {
      {"", std::nullopt, false, "772"},
      {"", 771, false, "771"},
      {"", 772, false, "772"},
      {"", 770, false, "not valid minTlsVersion: 770"},
      {"", 773, false, "not valid minTlsVersion: 773"},
      {"", 770, true, "771"},
      {"", std::nullopt, true, "771"},
      {"::1", std::nullopt, false, "772"},
      {"not-an-ip", std::nullopt, false, "not parsable IP: not-an-ip"},
  };
  for (const Case& c : cases) {
    RecordingManager manager;
    config::TLSServerSettings settings{{"localhost"}, c.ip, c.min};
    auto tls = RegisterTLS(log::Logger(), "grpc", manager, NewSigner(), settings, c.dev);
    if (tls) {
      EXPECT_EQ(std::to_string((*tls)->MinVersion()), c.want) << c.ip;
      EXPECT_EQ(manager.runnables.size(), 1u);
      // The check exists as soon as registration succeeds, but the recorded runnable is never
      // started here, so it has no certificate to report.
      EXPECT_EQ(manager.Check("server/grpc/tls").error().message(), "not ready");
    } else {
      EXPECT_EQ(tls.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace morwick::api
