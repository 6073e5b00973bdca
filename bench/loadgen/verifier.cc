/*
 * Verifies issued certificates during the run and turns an answer whose certificate is wrong into
 * a failure. Check decodes the PEM chain, has Admit look up or create the record of the
 * intermediate, and then tests the leaf against it, stopping at the first failure. The records are
 * shared by concurrent callers under mu_, and Intermediates exports them as JSON.
 */
#include "loadgen/verifier.h"

#include <openssl/evp.h>

#include "base/format.h"
#include "pki/chain.h"
#include "pki/files.h"
#include "pki/pem.h"

namespace morwick::loadgen {
namespace {

int64_t Milliseconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string Fingerprint(const std::vector<uint8_t>& der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr);
  return base::HexEncode(std::span<const uint8_t>(digest, std::min(length, 8u)));
}

base::Result<std::unique_ptr<Verifier>> Verifier::New(const std::string& roots_file,
                                                      keys::PublicKey csr_key) {
  auto roots = pki::ParseCertificateFile(roots_file);
  if (!roots) return base::Fail("while reading the trusted roots: %w", roots.error());
  // Without a root, Admit would find each intermediate signed by none of them, so an empty file is
  // refused at the start.
  if (roots->empty()) return base::Fail("%s holds no certificate", roots_file);
  return std::unique_ptr<Verifier>(new Verifier(std::move(*roots), std::move(csr_key)));
}

std::pair<std::string, const Verifier::Intermediate*> Verifier::Admit(
    const std::vector<uint8_t>& der, base::TimePoint now) const {
  std::string fingerprint = Fingerprint(der);
  std::lock_guard lock(mu_);
  // The fingerprint is the cache key, so parsing and the root signatures cost time only for the
  // first answer of an intermediate. The lock is held throughout, and a concurrent caller with the
  // same certificate therefore finds a finished record.
  auto [it, fresh] = intermediates_.try_emplace(fingerprint);
  Intermediate& intermediate = it->second;
  if (fresh) {
    intermediate.first = now;
    auto certificate = pki::Certificate::FromDer(der);
    if (!certificate) {
      intermediate.trouble = certificate.error().message();
    } else {
      intermediate.certificate = *certificate;
      // Assumed until a root proves otherwise: one match clears it. The CA test comes after the
      // loop so that a matching root cannot erase its verdict.
      intermediate.trouble = "signed by none of the trusted roots";
      for (const pki::Certificate& root : roots_) {
        if (pki::VerifiesAgainst(*certificate, root)) intermediate.trouble.clear();
      }
      if (!certificate->IsCA()) intermediate.trouble = "not a CA";
    }
  }
  // Concurrent callers may get the lock out of the order of their times, and max keeps this from
  // moving backwards.
  intermediate.last = std::max(intermediate.last, now);
  ++intermediate.certificates;
  // Map nodes keep their address when others are inserted, so the pointer outlives the lock.
  // Callers may read certificate and trouble through it, which do not change after the first
  // admission, but last and certificates need mu_.
  return {std::move(fingerprint), &intermediate};  // entries are never removed
}

void Verifier::Check(Answer& answer, base::TimePoint now) const {
  if (!answer.error.empty()) return;
  auto fail = [&answer](std::string kind, std::string detail) {
    answer.error = std::move(kind);
    answer.detail = std::move(detail);
  };
  std::vector<std::vector<uint8_t>> ders;
  std::string_view rest = answer.chain;
  // Each call moves rest past the block it returns. Blocks of another type are skipped, and the
  // order of the certificates is kept.
  while (auto block = pki::DecodePem(rest, &rest)) {
    if (block->type == "CERTIFICATE") ders.push_back(std::move(block->bytes));
  }
  if (ders.size() < 2) {
    return fail("certificate_unreadable",
                base::Sprintf("%d PEM certificates in the chain", ders.size()));
  }
  auto leaf = pki::Certificate::FromDer(ders[0]);
  if (!leaf) return fail("certificate_unreadable", leaf.error().message());
  // The chain is taken as leaf first, intermediate second; later certificates are not looked at.
  // The intermediate is counted here, before the leaf's signature is checked, so answers that fail
  // below are in its count.
  auto [fingerprint, intermediate] = Admit(ders[1], now);
  answer.intermediate = fingerprint;
  if (!intermediate->trouble.empty()) {
    return fail("certificate_chain", "intermediate " + fingerprint + ": " + intermediate->trouble);
  }
  const pki::Certificate& ca = intermediate->certificate;
  if (!pki::VerifiesAgainst(*leaf, ca)) {
    return fail("certificate_chain", "not signed by intermediate " + fingerprint);
  }
  if (!leaf->PublicKey().Equal(csr_key_)) {
    return fail("certificate_key", "the certificate's key is not the CSR's");
  }
  // Equal bounds pass: a leaf may begin and end at the same instants as its intermediate.
  if (leaf->NotBefore() < ca.NotBefore() || leaf->NotAfter() > ca.NotAfter()) {
    return fail(
        "certificate_validity",
        base::Sprintf("valid %d..%d ms, intermediate %s %d..%d ms", Milliseconds(leaf->NotBefore()),
                      Milliseconds(leaf->NotAfter()), fingerprint, Milliseconds(ca.NotBefore()),
                      Milliseconds(ca.NotAfter())));
  }
  // Tested against the arrival time passed in, not the clock, so time spent on the checks above
  // does not count.
  if (now < ca.NotBefore() || now > ca.NotAfter()) {
    return fail("intermediate_expired",
                base::Sprintf("intermediate %s valid %d..%d ms, answer at %d ms", fingerprint,
                              Milliseconds(ca.NotBefore()), Milliseconds(ca.NotAfter()),
                              Milliseconds(now)));
  }
}

nlohmann::json Verifier::Intermediates() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [fingerprint, i] : intermediates_) {
    nlohmann::json entry = {{"first_ms", Milliseconds(i.first)},
                            {"last_ms", Milliseconds(i.last)},
                            {"certificates", i.certificates}};
    // When the DER did not parse, the certificate is still default-constructed, and the entry
    // carries only the arrivals, the count and the trouble.
    if (i.certificate) {
      entry["subject"] = i.certificate.SubjectCommonName();
      entry["not_before_ms"] = Milliseconds(i.certificate.NotBefore());
      entry["not_after_ms"] = Milliseconds(i.certificate.NotAfter());
    }
    if (!i.trouble.empty()) entry["trouble"] = i.trouble;
    out[fingerprint] = entry;
  }
  return out;
}

}  // namespace morwick::loadgen
