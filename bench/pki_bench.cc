// Signing a certificate template with the toolkit (BM_SignTemplate) next to the bare
// digest signature with OpenSSL (BM_RawSign), per issuing key, so that the toolkit's
// overhead over the signature itself reads as a ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/openssl.h"
#include "keys/digest.h"
#include "keys/in_memory_key.h"
#include "pki/certificate.h"
#include "pki/serial_number.h"
#include "pki/sign.h"
#include "pki/test_pki.h"

namespace morwick::pki {
namespace {

using namespace std::chrono_literals;

// main registers two benchmarks for each of three key names, and that name alone selects the key,
// the digest and the RSA settings, so both halves of a pair sign with the same kind of key. Each
// benchmark makes its own keys and inputs before its loop, which keeps key generation out of the
// measured time. KeyFor turns any name other than the two curves into RSA with 2048 bits, and
// HashFor pairs SHA-384 with P-384 and SHA-256 with the rest.
std::shared_ptr<keys::InMemoryKey> KeyFor(const std::string& name) {
  if (name == "P-256") return keys::GenerateECKey(keys::Curve::kP256).value();
  if (name == "P-384") return keys::GenerateECKey(keys::Curve::kP384).value();
  return keys::GenerateRSAKey(2048).value();
}

keys::Hash HashFor(const std::string& name) {
  return name == "P-384" ? keys::Hash::kSHA384 : keys::Hash::kSHA256;
}

void BM_SignTemplate(benchmark::State& state, const std::string& name) {
  const auto ca_key = KeyFor(name);
  const std::vector<Certificate> chain = {testing::MakeCert({.cn = "Bench CA"}, *ca_key)};
  // The leaf key stays P-256 whatever the name, so that only the issuing key differs between runs.
  const auto leaf_key = keys::GenerateECKey(keys::Curve::kP256).value();
  CertificateTemplate tmpl;
  tmpl.serial_number = SerialNumber().value();
  tmpl.subject.common_name = "service.example.com";
  tmpl.subject.organization = {"Example"};
  tmpl.public_key = leaf_key->Public();
  tmpl.not_before = std::chrono::system_clock::now();
  tmpl.not_after = tmpl.not_before + 24h;
  tmpl.key_usage = kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment;
  tmpl.ext_key_usage = {ExtKeyUsage::kServerAuth};
  tmpl.basic_constraints_valid = true;
  tmpl.dns_names = {"service.example.com"};
  for (auto _ : state) {
    // A fresh copy gives each pass the same starting template; the cost of the copy is part of the
    // measured time.
    CertificateTemplate t = tmpl;
    auto signed_chain = SignCSRTemplate(chain, *ca_key, t);
    if (!signed_chain) {
      state.SkipWithError(signed_chain.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(signed_chain);
  }
}

void BM_RawSign(benchmark::State& state, const std::string& name) {
  const auto key = KeyFor(name);
  const keys::Hash hash = HashFor(name);
  const std::vector<uint8_t> message(600, 0x5a);  // about the size of a leaf's TBSCertificate
  std::vector<uint8_t> signature(1024);
  for (auto _ : state) {
    // The same cryptographic work as signing a template: hash the TBSCertificate, sign.
    const std::vector<uint8_t> digest = keys::Digest(hash, message).value();
    // The context is created and initialised inside the loop, so that cost counts in the baseline
    // too.
    base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->pkey(), nullptr));
    EVP_PKEY_sign_init(ctx.get());
    // PKCS #1 v1.5 wraps the digest in a structure naming its hash, so the context must be told
    // which; ECDSA signs the bare digest.
    if (name == "RSA-2048") {
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
      EVP_PKEY_CTX_set_signature_md(ctx.get(), keys::HashMd(hash));
    }
    // EVP_PKEY_sign reads len as the buffer's capacity and overwrites it with the signature's
    // length, so it goes back to 1024 on each pass. A 70-byte P-256 signature would otherwise
    // leave too little room for one of 72.
    size_t len = signature.size();
    // Failure can be zero or negative, so only 1 counts as success.
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &len, digest.data(), digest.size()) != 1) {
      state.SkipWithError("sign failed");
      break;
    }
    benchmark::DoNotOptimize(signature.data());
  }
}

}  // namespace
}  // namespace morwick::pki

int main(int argc, char** argv) {
  for (const std::string name : {"P-256", "P-384", "RSA-2048"}) {
    benchmark::RegisterBenchmark(("BM_SignTemplate/" + name).c_str(), morwick::pki::BM_SignTemplate,
                                 name);
    benchmark::RegisterBenchmark(("BM_RawSign/" + name).c_str(), morwick::pki::BM_RawSign, name);
  }
  // Initialize takes the flags it knows out of argv, so it must run before the check for
  // unrecognised arguments.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
