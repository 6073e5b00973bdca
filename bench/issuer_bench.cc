// Issuance through the issuer against the bare cryptography it cannot avoid:
// BM_IssueCSR/EC_P256 (CSR path) is compared with BM_RawIssueCrypto/EC_P256
// (one CSR signature verification and one certificate signature with OpenSSL).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "auth/empty_token.h"
#include "base/openssl.h"
#include "issuer/issuer.h"
#include "keys/in_memory_key.h"
#include "pki/encode.h"
#include "pki/sign.h"
#include "policy/enforcer.h"
#include "runtime/manager.h"
#include "signer/inmemory.h"

namespace morwick {
namespace {

base::EvpPkeyPtr NewP256() {
  return base::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// A self-signed P-256 CA certificate for `key`.
base::X509Ptr NewCA(EVP_PKEY* key) {
  base::X509Ptr ca(X509_new());
  X509_set_version(ca.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(ca.get()), 1);
  X509_NAME* name = X509_get_subject_name(ca.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("bench CA"), -1, -1, 0);
  X509_set_issuer_name(ca.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(ca.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(ca.get()), 3600L * 24 * 365);
  X509_set_pubkey(ca.get(), key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.get(), ca.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,keyCertSign,digitalSignature"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(ca.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(ca.get(), key, EVP_sha256());
  return ca;
}

std::string CsrPem(EVP_PKEY* key) {
  base::X509ReqPtr req(X509_REQ_new());
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("svc-1"), -1, -1, 0);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                                   "DNS:svc-1.bench.test,IP:10.0.0.1"));
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_set_pubkey(req.get(), key);
  X509_REQ_sign(req.get(), key, EVP_sha256());
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The in-memory signer holding `chain` and `key`; `manager` gets its readiness check.
std::shared_ptr<signer::Signer> NewInMemorySigner(runtime::Interface& manager,
                                                  std::vector<pki::Certificate> chain,
                                                  std::shared_ptr<keys::Signer> key) {
  auto s = signer::InMemorySigner::New(log::Logger(), manager).value();
  auto bundle = std::make_shared<signer::CertificateBundle>(
      signer::CertificateBundle{"bench", std::move(chain)});
  if (!s->Store(base::Context::Background(), signer::CryptoBundle{std::move(key), bundle})) {
    std::abort();
  }
  return s;
}

struct Fixture {
  Fixture() {
    base::EvpPkeyPtr ca_key = NewP256();
    ca = NewCA(ca_key.get());
    X509_up_ref(ca.get());
    std::vector<pki::Certificate> chain{pki::Certificate::FromX509(base::X509Ptr(ca.get()))};
    EVP_PKEY_up_ref(ca_key.get());
    raw_ca_key.reset(ca_key.get());
    auto signer_key = keys::InMemoryKey::Adopt(std::move(ca_key)).value();

    config::Policy p;
    p.name = "bench";
    p.validity_period = "P30D";
    p.key_usages = {"digitalSignature", "keyEncipherment"};
    p.extended_key_usages = {"SERVER_AUTH", "CLIENT_AUTH"};
    p.key_algorithm = config::KeyAlgorithm{{"EC_P256", "RSA_2048"}, "EC_P256"};
    issuer::Options options{policy::NewEnforcer(log::Logger(), {p}).value(),
                            NewInMemorySigner(*manager, chain, signer_key),
                            [](const log::Logger&, const issuer::auditlog::Data&) {}};
    the_issuer =
        issuer::New(options, log::Logger(), std::make_shared<auth::EmptyToken>(auth::Authorizer{}));
    leaf_key = NewP256();
    csr_pem = CsrPem(leaf_key.get());
  }
  std::unique_ptr<runtime::Interface> manager = runtime::New(log::Logger(), 0);
  base::X509Ptr ca;
  base::EvpPkeyPtr raw_ca_key;
  base::EvpPkeyPtr leaf_key;
  std::string csr_pem;
  std::shared_ptr<const issuer::Interface> the_issuer;
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_IssueCSR(benchmark::State& state) {
  Fixture& f = F();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto issued =
        f.the_issuer->IssueCertificate(ctx, "", "bench", [&](const auth::AuthenticatedToken&) {
          return issuer::CertificateRequest{f.csr_pem, "", {}, 0, {}};
        });
    if (!issued) state.SkipWithError(issued.error().message().c_str());
    benchmark::DoNotOptimize(issued);
  }
}
BENCHMARK(BM_IssueCSR)->Name("BM_IssueCSR/EC_P256");

void BM_IssueParams(benchmark::State& state, const char* key_type) {
  Fixture& f = F();
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    auto issued = f.the_issuer->IssueCertificateForParams(
        ctx, "", "bench", [&](const auth::AuthenticatedToken&) {
          issuer::CertificateParamsRequest r;
          r.private_key_type = key_type;
          r.subject.common_name = "svc-1";
          r.alt_names.dns_names = {"svc-1.bench.test"};
          r.alt_names.ip_addresses = {"10.0.0.1"};
          return r;
        });
    if (!issued) state.SkipWithError(issued.error().message().c_str());
    benchmark::DoNotOptimize(issued);
  }
}
BENCHMARK_CAPTURE(BM_IssueParams, EC_P256, "EC_P256");
BENCHMARK_CAPTURE(BM_IssueParams, RSA_2048, "RSA_2048");

// The cryptography of a CSR issuance alone: verify the request's self-signature
// and sign one certificate.
void BM_RawIssueCrypto(benchmark::State& state) {
  Fixture& f = F();
  base::BioPtr bio(BIO_new_mem_buf(f.csr_pem.data(), static_cast<int>(f.csr_pem.size())));
  base::X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  base::X509Ptr leaf(X509_new());
  X509_set_version(leaf.get(), 2);
  X509_set_subject_name(leaf.get(), X509_REQ_get_subject_name(req.get()));
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(f.ca.get()));
  X509_gmtime_adj(X509_getm_notBefore(leaf.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(leaf.get()), 3600);
  X509_set_pubkey(leaf.get(), f.leaf_key.get());
  for (auto _ : state) {
    if (X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())) != 1) {
      state.SkipWithError("verify failed");
    }
    if (X509_sign(leaf.get(), f.raw_ca_key.get(), EVP_sha256()) <= 0) {
      state.SkipWithError("sign failed");
    }
  }
}
BENCHMARK(BM_RawIssueCrypto)->Name("BM_RawIssueCrypto/EC_P256");

}  // namespace
}  // namespace morwick

BENCHMARK_MAIN();
