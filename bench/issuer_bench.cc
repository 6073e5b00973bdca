// Issuance through the issuer against the bare cryptography it cannot avoid:
// BM_IssueCSR/EC_P256 (CSR path) is compared with BM_RawIssueCrypto/EC_P256
// (one CSR signature verification and one certificate signature with OpenSSL).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "auth/empty_token.h"
#include "base/openssl.h"
#include "issuer/issuer.h"
#include "keys/in_memory_key.h"
#include "pki/encode.h"
#include "pki/sign.h"
#include "pki/test_pki.h"
#include "policy/enforcer.h"
#include "runtime/manager.h"
#include "signer/inmemory.h"
#include "testing/csr.h"

namespace morwick {
namespace {

// The in-memory signer holding `chain` and `key`; `manager` gets its readiness check.
std::shared_ptr<signer::Signer> NewInMemorySigner(runtime::Interface& manager,
                                                  std::vector<pki::Certificate> chain,
                                                  std::shared_ptr<keys::Signer> key) {
  auto s = signer::InMemorySigner::New(log::Logger(), manager).value();
  auto bundle = std::make_shared<signer::CertificateBundle>(
      signer::CertificateBundle{"bench", std::move(chain)});
  // Without a stored key and chain nothing could be issued, so there is no point in going on.
  if (!s->Store(base::Context::Background(), signer::CryptoBundle{std::move(key), bundle})) {
    std::abort();
  }
  return s;
}

// Everything the benchmarks share: a self-made CA, an issuer that signs with its key, and a leaf
// key with a CSR for it. The raw benchmark uses the same CA key and CSR as the issuer's path, so
// the two timings differ by the issuer's work and not by their inputs.
struct Fixture {
  Fixture() {
    auto ca_key = keys::GenerateECKey(keys::Curve::kP256).value();
    // Valid for a year, well beyond the 30 days ("P30D") that the policy below sets for
    // certificates.
    ca = pki::testing::MakeCert(
        {.cn = "bench CA",
         .not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 365)},
        *ca_key);
    raw_ca_key = ca_key;

    config::Policy p;
    // The benchmarks pass this same name to the issuer.
    p.name = "bench";
    p.validity_period = "P30D";
    p.key_usages = {"digitalSignature", "keyEncipherment"};
    p.extended_key_usages = {"SERVER_AUTH", "CLIENT_AUTH"};
    // Lists both key types that BM_IssueParams is registered with; a new variant there needs its
    // type here.
    p.key_algorithm = config::KeyAlgorithm{{"EC_P256", "RSA_2048"}, "EC_P256"};
    issuer::Options options{policy::NewEnforcer(log::Logger(), {p}).value(),
                            NewInMemorySigner(*manager, {ca}, ca_key),
                            [](const log::Logger&, const issuer::auditlog::Data&) {}};
    the_issuer =
        issuer::New(options, log::Logger(), std::make_shared<auth::EmptyToken>(auth::Authorizer{}));
    leaf_key = keys::GenerateECKey(keys::Curve::kP256).value();
    csr_pem = testing::MakeCsrPem(leaf_key->pkey(), {.subject = {{"CN", "svc-1"}},
                                                     .sans = "DNS:svc-1.bench.test,IP:10.0.0.1"});
  }
  // Its initializer runs before the constructor's body, which hands *manager to the signer. Being
  // declared first, it is also destroyed last, after the_issuer.
  std::unique_ptr<runtime::Interface> manager = runtime::New(log::Logger(), 0);
  pki::Certificate ca;
  std::shared_ptr<keys::InMemoryKey> raw_ca_key;
  std::shared_ptr<keys::InMemoryKey> leaf_key;
  std::string csr_pem;
  std::shared_ptr<const issuer::Interface> the_issuer;
};

// Built on the first call and then shared. The benchmarks call it before their timed loops, so key
// generation and setup aren't measured.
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
          // The request carries the CSR as PEM text, so any decoding by the issuer falls within
          // the timed loop, unlike in BM_RawIssueCrypto, which parses once beforehand.
          return issuer::CertificateRequest{f.csr_pem, "", {}, 0, {}, {}};
        });
    if (!issued) state.SkipWithError(issued.error().message().c_str());
    // Keeps the compiler from discarding the result as unused.
    benchmark::DoNotOptimize(issued);
  }
}
BENCHMARK(BM_IssueCSR)->Name("BM_IssueCSR/EC_P256");

// Issues from parameters instead of a CSR: the caller supplies names and a key type, but no key.
// The subject and alternative names match those of the fixture's CSR.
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
// The second argument only names the case, giving BM_IssueParams/EC_P256; the third is passed as
// key_type.
BENCHMARK_CAPTURE(BM_IssueParams, EC_P256, "EC_P256");
BENCHMARK_CAPTURE(BM_IssueParams, RSA_2048, "RSA_2048");

// The cryptography of a CSR issuance alone: verify the request's self-signature
// and sign one certificate.
void BM_RawIssueCrypto(benchmark::State& state) {
  Fixture& f = F();
  base::BioPtr bio(BIO_new_mem_buf(f.csr_pem.data(), static_cast<int>(f.csr_pem.size())));
  base::X509ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  base::X509Ptr leaf(X509_new());
  // X.509 versions are encoded from zero, so 2 means version 3.
  X509_set_version(leaf.get(), 2);
  X509_set_subject_name(leaf.get(), X509_REQ_get_subject_name(req.get()));
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(f.ca.x509()));
  // The offsets are seconds from now, which makes the leaf valid for one hour.
  X509_gmtime_adj(X509_getm_notBefore(leaf.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(leaf.get()), 3600);
  X509_set_pubkey(leaf.get(), f.leaf_key->pkey());
  for (auto _ : state) {
    // The get0 form returns a pointer that the request still owns, so nothing needs freeing in the
    // loop.
    if (X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())) != 1) {
      state.SkipWithError("verify failed");
    }
    // Signs the same leaf again in each iteration, replacing the previous signature; only the
    // verification and this call are timed.
    if (X509_sign(leaf.get(), f.raw_ca_key->pkey(), EVP_sha256()) <= 0) {
      state.SkipWithError("sign failed");
    }
  }
}
BENCHMARK(BM_RawIssueCrypto)->Name("BM_RawIssueCrypto/EC_P256");

}  // namespace
}  // namespace morwick

BENCHMARK_MAIN();
