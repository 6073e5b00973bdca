#include "issuer/issuer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "auth/empty_token.h"
#include "base/net_addr.h"
#include "issuer/errors.h"
#include "issuer/request_context.h"
#include "pki/encode.h"
#include "pki/parse_certificate.h"
#include "pki/parse_key.h"
#include "pki/sign.h"
#include "runtime/manager.h"
#include "signer/inmemory.h"

namespace morwick::issuer {
namespace {

using Values = std::vector<std::string>;

std::string Testdata(const std::string& name) {
  std::ifstream in(std::string(MORWICK_SOURCE_DIR) + "/test/issuer/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/morwick-issuer-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    (void)!write(fd, content.data(), content.size());
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An in-memory signer, holding the fixed test CA when `with_bundle` is set.
std::shared_ptr<signer::InMemorySigner> NewSigner(runtime::Interface& manager, bool with_bundle) {
  auto s = signer::InMemorySigner::New(log::Logger(), manager).value();
  if (with_bundle) {
    auto bundle = std::make_shared<signer::CertificateBundle>(signer::CertificateBundle{
        "ca-id", pki::ParseCertificatePEM(Testdata("ca.pem")).value()});
    auto stored = s->Store(base::Context::Background(),
                           signer::CryptoBundle{pki::ParsePrivateKeyPEM(Testdata("ca.key")).value(),
                                                std::move(bundle)});
    EXPECT_TRUE(stored.has_value());
  }
  return s;
}

config::Property Prop(std::string type, Values allowed = {}, Values defaults = {}, int64_t min = 0,
                      int64_t max = 0) {
  return config::Property{std::move(type), std::move(allowed), std::move(defaults), min, max};
}

std::vector<config::Policy> Policies() {
  config::Policy web;
  web.name = "web";
  web.validity_period = "P30D";
  web.key_usages = {"digitalSignature", "keyEncipherment"};
  web.extended_key_usages = {"SERVER_AUTH", "CLIENT_AUTH"};
  web.key_algorithm = config::KeyAlgorithm{{"EC_P256", "RSA_2048", "EC_ED25519"}, "EC_P256"};
  web.subject = config::SubjectAttributes{};
  web.subject->common_name = Prop("OPTIONAL", {"^svc-[0-9]+$"}, {}, 0, 1);
  web.subject->organization = Prop("OPTIONAL", {}, {"Acme"}, 0, 1);
  web.subject->country = Prop("LOCKED", {}, {"GB"});
  web.subject->locality = Prop("IGNORED");
  web.subject->organizational_unit = Prop("FORBIDDEN");
  web.sans = config::Sans{};
  web.sans->dns_names = Prop("REQUIRED", {"^[a-z0-9.-]+\\.test$"}, {}, 1, 4);
  web.sans->ip_addresses = Prop("OPTIONAL", {}, {}, 0, 2);
  web.sans->rfc822_names = Prop("IGNORED");

  config::Policy sans_only = web;
  sans_only.name = "sans-only";
  sans_only.subject = config::SubjectAttributes{};
  sans_only.subject->common_name = Prop("FORBIDDEN");
  sans_only.key_usages = {"digitalSignature"};
  sans_only.extended_key_usages = {"CLIENT_AUTH"};
  sans_only.key_algorithm = config::KeyAlgorithm{{}, "RSA_2048"};
  sans_only.validity_period = "PT2H";

  config::Policy ed = web;
  ed.name = "ed";
  ed.key_algorithm = config::KeyAlgorithm{{}, "EC_ED25519"};
  return {web, sans_only, ed};
}

class IssuerTest : public ::testing::Test {
 protected:
  IssuerTest() {
    enforcer_ = policy::NewEnforcer(log::Logger(), Policies()).value();
    options_ = Options{enforcer_, NewSigner(*manager_, true), [this](const log::Logger&, const auditlog::Data& d) {
                         std::lock_guard lock(mu_);
                         audits_.push_back(d);
                       }};
  }

  std::shared_ptr<const Interface> Issuer(auth::Authorizer authorizer = {}) {
    return New(options_, log::Logger(), std::make_shared<auth::EmptyToken>(std::move(authorizer)));
  }

  static std::string OpenSSLText(const std::string& pem) {
    TempFile f(pem);
    return Shell("openssl x509 -noout -text -nameopt RFC2253 -in " + f.path() + " 2>&1");
  }

  std::shared_ptr<const policy::PolicyEnforcer> enforcer_;
  std::unique_ptr<runtime::Interface> manager_ = runtime::New(log::Logger(), 0);
  Options options_;
  std::mutex mu_;
  std::vector<auditlog::Data> audits_;
};

TEST_F(IssuerTest, CertificateFromOpenSSLCSR) {
  TempFile key("");
  const std::string csr = Shell(
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key.path() +
      " -subj '/C=US/L=Leeds/O=Evil Corp/CN=svc-12' -addext "
      "'subjectAltName=DNS:a.test,DNS:b.test,IP:10.0.0.1,email:x@y.test' 2>/dev/null");
  ASSERT_NE(csr.find("BEGIN CERTIFICATE REQUEST"), std::string::npos);

  base::Context ctx = base::WithValue(base::Context::Background(), base::kHTTPLocalAddrKey,
                                      base::NetAddr{"unix", "/run/m.sock"});
  auto issued = Issuer()->IssueCertificate(ctx, "", "web", [&](const auth::AuthenticatedToken&) {
    return CertificateRequest{csr, "P7D", {}, pki::kKeyUsageCertSign, {}, {}};
  });
  // The organization Evil Corp is allowed (no allowed values), the country is locked.
  ASSERT_TRUE(issued.has_value()) << issued.error().message();
  EXPECT_EQ(issued->bundle->certificate_id, "ca-id");

  const std::string text = OpenSSLText(issued->chain_pem);
  EXPECT_NE(text.find("Subject: CN=svc-12,O=Evil Corp,C=GB"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Subject Alternative Name: \n"
                      "                DNS:a.test, DNS:b.test, IP Address:10.0.0.1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n"
                      "                Digital Signature, Key Encipherment\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("X509v3 Extended Key Usage: \n"
                      "                TLS Web Server Authentication, TLS Web Client "
                      "Authentication\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:FALSE"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Certificate Sign"), std::string::npos);
  EXPECT_EQ(text.find("CRL Distribution Points"), std::string::npos);

  TempFile leaf(issued->chain_pem);
  TempFile ca(Testdata("ca.pem"));
  EXPECT_NE(Shell("openssl verify -CAfile " + ca.path() + " " + leaf.path() + " 2>&1").find(": OK"),
            std::string::npos);
  // Seven days, as requested (shorter than the policy's thirty).
  EXPECT_NE(
      Shell("openssl x509 -noout -checkend 590000 -in " + leaf.path()).find("will not expire"),
      std::string::npos);
  EXPECT_NE(Shell("openssl x509 -noout -checkend 610000 -in " + leaf.path()).find("will expire"),
            std::string::npos);

  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].req_identity, "none");
  EXPECT_EQ(audits_[0].req_operation.value, "SIGN_CSR");
  EXPECT_EQ(audits_[0].req_interface.value, "rest:uds");
  EXPECT_EQ(audits_[0].req_auth_type.value, "NONE");
  EXPECT_EQ(audits_[0].req_policy, "web");
  EXPECT_EQ(audits_[0].chain_pem, issued->chain_pem);

  // A request that names a CRL gets it in the certificate's distribution points.
  auto with_crl = Issuer()->IssueCertificate(ctx, "", "web", [&](const auth::AuthenticatedToken&) {
    return CertificateRequest{csr, "P7D", {}, 0, {}, {"https://ca.test/acme/crl"}};
  });
  ASSERT_TRUE(with_crl.has_value()) << with_crl.error().message();
  EXPECT_NE(OpenSSLText(with_crl->chain_pem)
                .find("X509v3 CRL Distribution Points: \n                Full Name:\n"
                      "                  URI:https://ca.test/acme/crl"),
            std::string::npos);
}

TEST_F(IssuerTest, CertificatesFromParameters) {
  base::Context ctx = AddInterfaceToContext(
      AddIdentityToContext(base::Context::Background(), "system:serviceaccount:ns:sa"),
      "cert-manager");

  // Generated with the policy's default key (EC_P256), empty subject: critical SANs.
  auto issued = Issuer()->IssueCertificateForParams(ctx, "", "sans-only",
                                                    [](const auth::AuthenticatedToken&) {
                                                      CertificateParamsRequest r;
                                                      r.alt_names.dns_names = {"c.test"};
                                                      r.alt_names.uris = {"spiffe://t/ns"};
                                                      r.private_key_type = "EC_P256";
                                                      return r;
                                                    });
  ASSERT_TRUE(issued.has_value()) << issued.error().message();
  EXPECT_TRUE(issued->private_key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----"));
  std::string text = OpenSSLText(issued->chain_pem);
  EXPECT_NE(text.find("X509v3 Subject Alternative Name: critical\n"
                      "                DNS:c.test, URI:spiffe://t/ns\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Public-Key: (256 bit)"), std::string::npos);
  TempFile key(issued->private_key_pem);
  TempFile leaf(issued->chain_pem);
  EXPECT_EQ(Shell("openssl pkey -pubout -in " + key.path()),
            Shell("openssl x509 -noout -pubkey -in " + leaf.path()));

  // Without a key type the policy's default: RSA_2048 gives an RSA PRIVATE KEY block.
  auto rsa = Issuer()->IssueCertificateForParams(ctx, "", "sans-only",
                                                 [](const auth::AuthenticatedToken&) {
                                                   CertificateParamsRequest r;
                                                   r.alt_names.dns_names = {"c.test"};
                                                   return r;
                                                 });
  ASSERT_TRUE(rsa.has_value()) << rsa.error().message();
  EXPECT_TRUE(rsa->private_key_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_NE(OpenSSLText(rsa->chain_pem).find("Public-Key: (2048 bit)"), std::string::npos);

  auto ed = Issuer()->IssueCertificateForParams(ctx, "", "ed", [](const auth::AuthenticatedToken&) {
    CertificateParamsRequest r;
    r.subject.common_name = "svc-1";
    r.alt_names.dns_names = {"d.test"};
    return r;
  });
  ASSERT_TRUE(ed.has_value()) << ed.error().message();
  EXPECT_TRUE(ed->private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));

  // A supplied public key.
  const std::string pub = Shell(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | "
      "openssl pkey -pubout");
  auto supplied =
      Issuer()->IssueCertificateForParams(ctx, "", "web", [&](const auth::AuthenticatedToken&) {
        CertificateParamsRequest r;
        r.public_key = pub;
        r.subject.common_name = "svc-7";
        r.subject.locality = {"Leeds"};
        r.alt_names.dns_names = {"e.test"};
        r.alt_names.email_addresses = {"x@y.test"};
        r.validity_period = "P1Y";
        return r;
      });
  ASSERT_TRUE(supplied.has_value()) << supplied.error().message();
  EXPECT_TRUE(supplied->private_key_pem.empty());
  text = OpenSSLText(supplied->chain_pem);
  EXPECT_NE(text.find("Subject: CN=svc-7,O=Acme,C=GB"), std::string::npos) << text;
  EXPECT_EQ(text.find("email:"), std::string::npos);  // IGNORED
  TempFile supplied_leaf(supplied->chain_pem);
  // The policy's thirty days, not the requested year.
  EXPECT_NE(Shell("openssl x509 -noout -checkend 2600000 -in " + supplied_leaf.path())
                .find("will expire"),
            std::string::npos);

  ASSERT_EQ(audits_.size(), 4u);
  EXPECT_EQ(audits_[0].req_operation.value, "GENERATE_AND_SIGN");
  EXPECT_EQ(audits_[3].req_operation.value, "SIGN_PUBLIC_KEY");
  for (const auditlog::Data& d : audits_) {
    EXPECT_EQ(d.req_identity, "system:serviceaccount:ns:sa");
    EXPECT_EQ(d.req_interface.value, "cert-manager");
  }
}

TEST_F(IssuerTest, FailureTable) {
  enum class Kind { kUnauthenticated, kPermissionDenied, kBadRequest, kInternal };
  struct Case {
    std::string name;
    std::string token;
    std::string policy;
    bool csr;
    CertificateParamsRequest params;
    Kind kind;
    std::string message;
  };
  CertificateParamsRequest ok;
  ok.alt_names.dns_names = {"a.test"};
  auto with = [&](std::function<void(CertificateParamsRequest&)> edit) {
    CertificateParamsRequest r = ok;
    edit(r);
    return r;
  };
  const std::string pub = Shell(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | "
      "openssl pkey -pubout");
  Case cases[] = {
      {"credential refused", "jwt", "web", false, ok, Kind::kUnauthenticated,
       "token authentication failed: expected empty authentication token"},
      {"policy not allowed", "", "sans-only", false, ok, Kind::kPermissionDenied,
       "authorization failed: not allowed to use policy named \"sans-only\""},
      {"key type and public key", "", "web", false, with([&](auto& r) {
         r.public_key = pub;
         r.private_key_type = "EC_P256";
       }),
       Kind::kBadRequest,
       "not allowed to provide 'key type' when 'public key' is provided as well"},
      {"public key unreadable", "", "web", false, with([](auto& r) { r.public_key = "junk"; }),
       Kind::kBadRequest, "error decoding public key PEM block"},
      {"unsupported key", "", "web", false,
       with([](auto& r) { r.public_key = Testdata("dsa_pub.pem"); }), Kind::kBadRequest,
       "unsupported key type: DSA"},
      {"unknown key type", "", "web", false, with([](auto& r) { r.private_key_type = "P256"; }),
       Kind::kBadRequest,
       "while validating the private key type 'P256': key configuration \"P256\" not found"},
      {"no default for unknown policy", "", "nope", false, ok, Kind::kBadRequest,
       "while validating the private key type '': while fetching the default key algorithm for "
       "the policy 'nope': policy not found: nope"},
      {"unknown policy with public key", "", "nope", false,
       with([&](auto& r) { r.public_key = pub; }), Kind::kPermissionDenied,
       "failed to apply policies: policy not found"},
      {"policy refusal", "", "web", false, with([&](auto& r) {
         r.public_key = pub;
         r.subject.organizational_unit = {"ops"};
       }),
       Kind::kPermissionDenied,
       "failed to apply policies: failed to validate Subject in CSR: OrganizationalUnit was "
       "specified, but policy is set to FORBIDDEN"},
      {"malformed parameters", "", "web", false, with([&](auto& r) {
         r.public_key = pub;
         r.alt_names.ip_addresses = {"1.2.3"};
       }),
       Kind::kPermissionDenied,
       "failed to apply policies: invalid alt_names ip_addresses param: '1.2.3'"},
      {"CSR not PEM", "", "web", true, ok, Kind::kPermissionDenied,
       "failed to apply policies: no PEM block found in the specified CSR"},
  };
  auto issuer = Issuer(auth::NewAuthorizer(std::vector<std::string>{"web", "nope"}));
  for (const Case& c : cases) {
    base::Error err("none");
    if (c.csr) {
      auto r = issuer->IssueCertificate(base::Context::Background(), c.token, c.policy,
                                        [](const auth::AuthenticatedToken&) {
                                          return CertificateRequest{"not a csr", "", {}, 0, {}, {}};
                                        });
      ASSERT_FALSE(r.has_value()) << c.name;
      err = r.error();
    } else {
      auto r = issuer->IssueCertificateForParams(
          base::Context::Background(), c.token, c.policy,
          [&](const auth::AuthenticatedToken&) { return c.params; });
      ASSERT_FALSE(r.has_value()) << c.name;
      err = r.error();
    }
    EXPECT_EQ(err.message(), c.message) << c.name;
    EXPECT_EQ(err.OwnKind<Unauthenticated>() != nullptr, c.kind == Kind::kUnauthenticated)
        << c.name;
    EXPECT_EQ(err.OwnKind<PermissionDenied>() != nullptr, c.kind == Kind::kPermissionDenied)
        << c.name;
    EXPECT_EQ(err.OwnKind<BadRequest>() != nullptr, c.kind == Kind::kBadRequest) << c.name;
  }

  options_.signer = NewSigner(*manager_, false);
  issuer = Issuer(auth::NewAuthorizer(std::vector<std::string>{"web", "nope"}));
  auto r = issuer->IssueCertificateForParams(base::Context::Background(), "", "web",
                                             [&](const auth::AuthenticatedToken&) { return ok; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "failed to sign certificate: no crypto bundle available in memory");
  EXPECT_EQ(GRPCError(r.error()).code, GRPCCode::kInternal);
  EXPECT_TRUE(audits_.empty());
}

}  // namespace
}  // namespace morwick::issuer
