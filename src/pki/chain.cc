/*
 * Checks signing chains and rebuilds the order of a mixed set of certificates. Ordering drops
 * repeats, makes each certificate a chain of one node and joins chains end to end until one is
 * left; validation takes a chain already in order and gathers its problems into one error. Both
 * run CheckInput first. Joins rest on VerifiesAgainst, which checks the actual signature and not
 * just the names.
 */
#include "pki/chain.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/openssl.h"

namespace morwick::pki {
namespace {

// The limit is exclusive, so 999 certificates pass. It also bounds the merging, where the
// signature checks can grow with the square of the count.
constexpr size_t kMaxChainLength = 1000;

base::Status CheckInput(const std::vector<Certificate>& certificates) {
  for (const Certificate& cert : certificates) {
    if (!cert) return base::Fail("certificate chain contains nil certificate");
    if (cert.Raw().empty())
      return base::Fail("certificate chain contains certificate without Raw set");
  }
  if (certificates.empty()) return base::Fail("certificate chain is empty");
  // Repeats count towards the limit, because this runs before they are removed.
  if (certificates.size() >= kMaxChainLength) {
    return base::Fail("certificate chain is too long, must be less than 1000 certificates");
  }
  return base::Ok();
}

// One node of a chain under construction.
struct ChainNode {
  Certificate certificate;
  ChainNode* issuer = nullptr;  // node of the certificate that issued this one
};

// Returns the node nearest the root; `first` must not be null. The walk ends because links are set
// only from the last node of one chain to the first node of a different one, which cannot form a
// loop.
ChainNode* Last(ChainNode* first) {
  while (first->issuer != nullptr) first = first->issuer;
  return first;
}

// The cheap name comparison comes first and spares most pairs the signature check. VerifiesAgainst
// does not compare names itself.
bool Issues(const Certificate& parent, const Certificate& child) {
  return child.RawIssuer() == parent.RawSubject() && VerifiesAgainst(child, parent);
}

// Links chain `a` (taken off the list) with chain `b`; the first node of the merged
// chain, or nullptr when they do not join.
ChainNode* TryMergeChain(ChainNode* a, ChainNode* b) {
  // When the head of `a` issued the tail of `b`, `a` goes behind `b`: leaf joined with
  // intermediate, root gives leaf, intermediate, root. The second test tries the opposite order.
  if (ChainNode* tail = Last(b); Issues(a->certificate, tail->certificate)) {
    tail->issuer = a;
    return b;
  }
  if (ChainNode* tail = Last(a); Issues(b->certificate, tail->certificate)) {
    tail->issuer = b;
    return a;
  }
  return nullptr;
}

}  // namespace

bool VerifiesAgainst(const Certificate& cert, const Certificate& parent) {
  if (!cert || !parent) return false;
  // A version 1 parent without basic constraints gets past this test, but a parent of any version
  // whose valid constraints deny CA does not.
  if ((parent.Version() == 3 && !parent.BasicConstraintsValid()) ||
      (parent.BasicConstraintsValid() && !parent.IsCA())) {
    return false;
  }
  if (parent.HasKeyUsage() && (parent.KeyUsage() & kKeyUsageCertSign) == 0) return false;
  EVP_PKEY* key = parent.x509() ? X509_get0_pubkey(parent.x509()) : nullptr;
  const bool ok = key != nullptr && cert.x509() != nullptr && X509_verify(cert.x509(), key) == 1;
  // A failed X509_verify leaves entries in OpenSSL's error queue, which a later OpenSSL error
  // report could pick up by mistake.
  base::ClearOpenSSLErrors();
  return ok;
}

bool IsSelfSigned(const Certificate& cert) { return cert && cert.IsSelfSigned(); }

base::Status ValidateCertificateChain(const std::vector<Certificate>& chain) {
  // Input errors return at once, so the code below can rely on non-null certificates and on
  // front() and back() existing.
  if (auto status = CheckInput(chain); !status) return status;
  std::vector<std::string> problems;
  for (const Certificate& cert : chain) {
    const std::string cn = cert.SubjectCommonName();
    if (!cert.BasicConstraintsValid()) {
      problems.push_back(
          base::Sprintf("certificate with CN '%s' does not have a BasicConstraints extension", cn));
    }
    if (!cert.IsCA()) {
      problems.push_back(base::Sprintf("certificate with CN '%s' is not a CA certificate", cn));
    }
  }
  const Certificate& issuer = chain.front();
  const std::string issuer_cn = issuer.SubjectCommonName();
  // A path length of 0 means that this certificate may issue end-entity certificates but no
  // further CA.
  if (issuer.MaxPathLen() != 0) {
    problems.push_back(base::Sprintf(
        "issuer certificate with CN '%s' must have 'max path length' set to 0, but it is %d",
        issuer_cn, issuer.MaxPathLen()));
  }
  if ((issuer.KeyUsage() & kKeyUsageCertSign) == 0) {
    problems.push_back(base::Sprintf(
        "issuer certificate with CN '%s' must have key usage 'certificate sign' flag set",
        issuer_cn));
  }
  if ((issuer.KeyUsage() & kKeyUsageDigitalSignature) == 0) {
    problems.push_back(base::Sprintf(
        "issuer certificate with CN '%s' must have key usage 'digital signature' flag set",
        issuer_cn));
  }
  // In a chain of one, the same certificate is both issuer and root and has to meet both sets of
  // conditions.
  if (!IsSelfSigned(chain.back())) {
    problems.push_back(base::Sprintf("root certificate with CN '%s' is not self-signed",
                                     chain.back().SubjectCommonName()));
  }
  if (problems.empty()) return base::Ok();
  std::string joined;
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += problems[i];
  }
  return base::Fail("invalid chain: CA certificate(s) in chain are invalid: %s", joined);
}

base::Result<std::vector<Certificate>> DeduplicateAndOrderCertificateChain(
    const std::vector<Certificate>& certificates) {
  if (auto status = CheckInput(certificates); !status) return std::unexpected(status.error());
  std::vector<Certificate> sorted = certificates;
  // std::unique drops only neighbours, so equal encodings must be brought together first.
  std::sort(sorted.begin(), sorted.end(),
            [](const Certificate& a, const Certificate& b) { return a.Raw() < b.Raw(); });
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  // Nodes live in `nodes` for the whole merge; `chains` holds each chain's first node.
  std::vector<std::unique_ptr<ChainNode>> nodes;
  std::vector<ChainNode*> chains;
  for (Certificate& cert : sorted) {
    // Each node has its own allocation, so its address stays fixed while `nodes` grows; `chains`
    // and the issuer links hold raw pointers to it.
    nodes.push_back(std::make_unique<ChainNode>(ChainNode{std::move(cert), nullptr}));
    chains.push_back(nodes.back().get());
  }
  while (chains.size() > 1) {
    // Each round takes one chain off and joins it to another, so n certificates need n - 1 rounds.
    ChainNode* taken = chains.back();
    chains.pop_back();
    bool merged = false;
    for (ChainNode*& chain : chains) {
      if (ChainNode* first = TryMergeChain(taken, chain)) {
        // `chain` is a reference into `chains`, so this replaces the list entry with the head of
        // the merged chain.
        chain = first;
        merged = true;
        break;
      }
    }
    // Giving up now is sound: merging the other chains only hides some of their ends and offers no
    // new place to join.
    if (!merged) return base::Fail("certificate chain is malformed or broken");
  }
  std::vector<Certificate> ordered;
  for (ChainNode* node = chains.front(); node != nullptr; node = node->issuer) {
    ordered.push_back(node->certificate);
  }
  return ordered;
}

}  // namespace morwick::pki
