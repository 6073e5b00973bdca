// Challenge validation against servers of the test: an HTTP server that answers one
// request, and a DNS server over UDP that answers TXT queries; and the address guard.
#include "acme/validation.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "acme/problem.h"
#include "base/context.h"
#include "testing/dns_responder.h"

namespace morwick::acme {
namespace {

// A socket bound to 127.0.0.1 on a free port, served by `serve` on a thread until
// destruction.
class LocalServer {
 public:
  LocalServer(int type, std::function<void(int fd)> serve) {
    fd_ = ::socket(AF_INET, type, 0);
    // The port is left at zero, which makes the kernel choose a free one at bind. getsockname then
    // reads back the number that was chosen.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // Only stream sockets have a connection queue; a datagram socket is ready once it is bound.
    if (type == SOCK_STREAM) ::listen(fd_, 8);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the descriptor at once. It holds its own copy of the
    // handler but a pointer to this object, so the object must outlive it.
    thread_ = std::thread([this, serve] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The timeout of 50 ms bounds how long an idle thread takes to notice the stop flag. The
        // handler runs only when the socket is readable, so its accept normally finds a connection
        // waiting.
        if (::poll(&p, 1, 50) == 1) serve(fd_);
      }
    });
  }
  ~LocalServer() {
    // The order matters: set the flag, wait for the thread, then close. Closing earlier could
    // leave the thread polling a descriptor number that has been reused for something else.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Answers every HTTP request with `status` and `body`; records the request line.
std::function<void(int)> HTTPAnswer(int status, std::string body, std::string* seen) {
  // The status and body are copied, but only the pointer to the seen string is, so that string
  // must outlive the server. The tests declare it before the server, and it is therefore destroyed
  // after it.
  return [=](int listener) {
    const int fd = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    // Keeps whatever the first read returned, headers included, which lets the resolver test look
    // for the Host header.
    if (n > 0) *seen = std::string(buf, static_cast<size_t>(n));
    // The length must match the body exactly for the client to know where it ends: "token1.thumb"
    // with its newline is 13 bytes.
    const std::string response = "HTTP/1.1 " + std::to_string(status) +
                                 " X\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
    (void)::write(fd, response.data(), response.size());
    ::close(fd);
  };
}

// The fields are positional, so their order must follow the struct. Loopback is allowed by default
// because the test servers listen there and the guard refuses it otherwise.
config::AcmeValidation Settings(int http_port, const std::string& resolver,
                                std::vector<std::string> allowed = {"127.0.0.0/8"}) {
  return config::AcmeValidation{"2s", 1,       std::move(allowed), static_cast<uint16_t>(http_port),
                                443,  resolver};
}

// Success maps to an empty string, so one comparison covers both the outcome and the kind of
// problem.
std::string ProblemType(const base::Status& status) {
  return status ? "" : ProblemOf(status.error()).type;
}

TEST(AddressGuardTest, RefusesGuardedNetworksUnlessAllowedInsideThem) {
  struct Case {
    std::vector<std::string> allowed;
    std::string address;
    bool reachable;
  };
  const std::vector<std::string> every = {"0.0.0.0/0", "::/0"};
  const Case cases[] = {
      {every, "192.0.2.10", true},
      {every, "10.1.2.3", true},
      {every, "2001:db8::1", true},
      {every, "127.0.0.1", false},
      {every, "::1", false},
      {every, "::ffff:127.0.0.1", false},
      {every, "169.254.169.254", false},
      {every, "169.254.1.1", false},
      {every, "fe80::1", false},
      {every, "fd00:ec2::254", false},
      {every, "0.0.0.0", false},
      {{"127.0.0.0/8"}, "127.0.0.1", true},
      {{"127.0.0.0/8"}, "192.0.2.10", false},
      {{"::1"}, "::1", true},
      {{"169.254.169.254/32"}, "169.254.169.254", true},
      {{"10.0.0.0/8"}, "10.9.9.9", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
  };
  for (const Case& c : cases) {
    auto guard = AddressGuard::New(c.allowed);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(guard->Allowed(*pki::ParseIPAddress(c.address)), c.reachable)
        << c.address << " with " << c.allowed.front();
  }
  // An IPv4 prefix has at most 32 bits. A malformed entry makes construction fail instead of being
  // dropped from the list.
  EXPECT_FALSE(AddressGuard::New({"10.0.0.0/33"}).has_value());
  EXPECT_FALSE(AddressGuard::New({"ten"}).has_value());
}

TEST(ValidationTest, HTTP01ReadsTheKeyAuthorizationAtTheWellKnownPath) {
  std::string seen;
  // The body ends in a newline that the expected key authorization lacks, so the checker has to
  // tolerate it.
  LocalServer http(SOCK_STREAM, HTTPAnswer(200, "token1.thumb\n", &seen));
  auto checker = NewNetworkChecker(Settings(http.port(), ""));
  ASSERT_TRUE(checker.has_value()) << checker.error().message();
  const auto ctx = base::Context::Background();
  EXPECT_EQ(
      ProblemType((*checker)->Check(ctx, "http-01", {"ip", "127.0.0.1"}, "token1", "token1.thumb")),
      "");
  EXPECT_THAT(seen, ::testing::StartsWith("GET /.well-known/acme-challenge/token1 HTTP/1.1"));
  EXPECT_EQ(
      ProblemType((*checker)->Check(ctx, "http-01", {"ip", "127.0.0.1"}, "token1", "token1.other")),
      problems::kIncorrectResponse);
}

TEST(ValidationTest, HTTP01RefusesWhatIsNotA200) {
  std::string seen;
  // A redirect does not count as an answer, even though the connection itself succeeded. That is
  // why the problem is an incorrect response and not a connection failure.
  LocalServer http(SOCK_STREAM, HTTPAnswer(302, "", &seen));
  auto checker = NewNetworkChecker(Settings(http.port(), ""));
  EXPECT_EQ(ProblemType((*checker)->Check(base::Context::Background(), "http-01",
                                          {"ip", "127.0.0.1"}, "t", "t.k")),
            problems::kIncorrectResponse);
}

TEST(ValidationTest, TheGuardStopsValidationBeforeAnyConnection) {
  std::string seen;
  // The server would give the correct answer, so only the guard can make this check fail. The seen
  // string staying empty shows that no request was recorded.
  LocalServer http(SOCK_STREAM, HTTPAnswer(200, "t.k", &seen));
  auto checker = NewNetworkChecker(Settings(http.port(), "", {"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(ProblemType((*checker)->Check(base::Context::Background(), "http-01",
                                          {"ip", "127.0.0.1"}, "t", "t.k")),
            problems::kConnection);
  EXPECT_EQ(seen, "");
}

TEST(ValidationTest, HTTP01ResolvesNamesThroughTheConfiguredResolver) {
  // The responder gives every name 127.0.0.1.
  morwick::testing::DnsResponder dns;
  std::string seen;
  LocalServer http(SOCK_STREAM, HTTPAnswer(200, "t.k", &seen));
  auto checker = NewNetworkChecker(Settings(http.port(), dns.Address()));
  EXPECT_EQ(ProblemType((*checker)->Check(base::Context::Background(), "http-01",
                                          {"dns", "host.example.test"}, "t", "t.k")),
            "");
  // The header must carry the name and not the address it resolved to. The trailing colon is there
  // because the server's port is not the HTTP default and is appended.
  EXPECT_THAT(seen, ::testing::HasSubstr("Host: host.example.test:"));
}

TEST(ValidationTest, DNS01LooksForTheDigestInATXTRecord) {
  const std::string key_authorization = "token2.thumb";
  morwick::testing::DnsResponder dns;
  // The matching value comes second, so a checker that looked only at the first one would fail.
  dns.SetTXT("_acme-challenge.example.test", {"other", DNSChallengeValue(key_authorization)});
  auto checker = NewNetworkChecker(Settings(80, dns.Address()));
  const auto ctx = base::Context::Background();
  // The wildcard label is dropped before the lookup, so "*.example.test" and "example.test" both
  // lead to the record set above.
  EXPECT_EQ(ProblemType((*checker)->Check(ctx, "dns-01", {"dns", "*.example.test"}, "token2",
                                          key_authorization)),
            "");
  EXPECT_EQ(ProblemType((*checker)->Check(ctx, "dns-01", {"dns", "example.test"}, "token2",
                                          "token2.other")),
            problems::kIncorrectResponse);
}

// A TLS server for tls-alpn-01: it chooses "acme-tls/1" and presents a self-signed
// certificate naming `name`, with a critical acmeIdentifier extension holding `digest`
// (unless `digest` is empty).
std::function<void(int)> ALPNAnswer(const std::string& name, const std::string& digest) {
  return [=](int listener) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that leaves early must not end the test binary
    const int fd = ::accept(listener, nullptr, nullptr);
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that permits extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting a minute in the past keeps the certificate valid from the first handshake, as these
    // times have a resolution of one second.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + name).c_str());
    // The certificate takes a copy, so the extension is freed straight away. Position -1 appends
    // it.
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    if (!digest.empty()) {
      ASN1_OCTET_STRING* inner = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(inner, reinterpret_cast<const unsigned char*>(digest.data()),
                            static_cast<int>(digest.size()));
      unsigned char* der = nullptr;
      // The extension's value is itself a DER octet string: a 32-byte digest becomes 34 bytes,
      // with a tag and a length in front. Because der is null, OpenSSL allocates the buffer, which
      // is why it is released with OPENSSL_free.
      const int der_size = i2d_ASN1_OCTET_STRING(inner, &der);
      ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(value, der, der_size);
      ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
      // The third argument marks the extension as critical.
      X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
      ASN1_OBJECT_free(oid);
      ASN1_OCTET_STRING_free(value);
      ASN1_OCTET_STRING_free(inner);
      OPENSSL_free(der);
    }
    // Signing comes after the last extension because the signature covers them all.
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned int inlen, void*) {
          // ALPN names are sent with a length byte in front, here 10 for "acme-tls/1". The literal
          // is split because the hex escape would otherwise swallow the letters "ac" as further
          // digits. It is static because the selected pointer refers into it after the callback
          // returns.
          static const unsigned char kProtocol[] =
              "\x0a"
              "acme-tls/1";
          unsigned char* selected = nullptr;
          // The return value has to be checked because the function sets its output even when
          // nothing matches. One is subtracted from the size to leave out the terminating null.
          if (SSL_select_next_proto(&selected, outlen, kProtocol, sizeof(kProtocol) - 1, in,
                                    inlen) != OPENSSL_NPN_NEGOTIATED) {
            return SSL_TLSEXT_ERR_ALERT_FATAL;
          }
          *out = selected;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // The checker closes without a close_notify once it has the certificate.
    (void)SSL_accept(ssl);
    // SSL_set_fd leaves ownership of the descriptor with the caller, so freeing the session does
    // not close it and the explicit close below is needed.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
    ::close(fd);
  };
}

TEST(ValidationTest, TLSALPN01ChecksTheCertificatesNameAndDigest) {
  const std::string key_authorization = "token3.thumb";
  const std::string name = "alpn.example.test";
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(key_authorization.data()), key_authorization.size(),
         digest);
  // The length is given explicitly because a raw digest may contain zero bytes, which would cut a
  // C string short.
  const std::string good(reinterpret_cast<char*>(digest), sizeof(digest));
  morwick::testing::DnsResponder dns;
  struct Case {
    std::string served_name;
    std::string served_digest;
    std::string want;  // problem type, empty when valid
  };
  // The wrong digest is also 32 bytes long, so its content and not its length is what fails. An
  // empty digest leaves the extension out altogether, and the last case pairs the right digest
  // with the wrong name.
  for (const Case& c :
       {Case{name, good, ""}, Case{name, std::string(32, 'x'), problems::kIncorrectResponse},
        Case{name, "", problems::kIncorrectResponse},
        Case{"other.example.test", good, problems::kIncorrectResponse}}) {
    // Each case gets its own server and port, and the server is stopped at the end of the
    // iteration.
    LocalServer tls(SOCK_STREAM, ALPNAnswer(c.served_name, c.served_digest));
    config::AcmeValidation settings = Settings(80, dns.Address());
    settings.tls_alpn01_port = static_cast<uint16_t>(tls.port());
    auto checker = NewNetworkChecker(settings);
    ASSERT_TRUE(checker.has_value());
    EXPECT_EQ(ProblemType((*checker)->Check(base::Context::Background(), "tls-alpn-01",
                                            {"dns", name}, "token3", key_authorization)),
              c.want)
        << c.served_name;
  }
}

// A digest of 32 bytes takes 43 characters without padding. The expected value contains
// underscores, which stand where plain base64 would have a slash.
TEST(ValidationTest, DNSChallengeValueIsTheDigestInBase64url) {
  // base64url(SHA-256("a")) as computed by `printf a | openssl dgst -sha256 -binary`.
  EXPECT_EQ(DNSChallengeValue("a"), "ypeBEsobvcr6wjGzmiPcTaeG7_gUfE5yuYB3ha_uSLs");
}

}  // namespace
}  // namespace morwick::acme
