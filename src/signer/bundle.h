// The signing bundle: the signing certificate chain and the private key that signs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "keys/signer.h"
#include "pki/certificate.h"

namespace morwick::signer {

// Thread safety: immutable once shared; safe for concurrent use.
struct CertificateBundle {
  // Names the signing certificate; usage counts are kept per identifier. Bundles from
  // the control plane carry its identifier, bundles read from files a derived one
  // (PopulateCertificateID).
  std::string certificate_id;
  // The signing certificate first, then its chain towards the root.
  std::vector<pki::Certificate> certificate;
};

// A signing key with its certificate bundle.
// Ownership: a signer that keeps a bundle calls BecomeOwner before the bundle becomes
// visible, and Cleanup on the bundle it replaces after releasing its lock.
struct CryptoBundle {
  std::shared_ptr<keys::Signer> private_key;
  std::shared_ptr<const CertificateBundle> certificate_bundle;

  // Forward to the key when it is a keys::CleanableSigner (a key on a device);
  // otherwise BecomeOwner does nothing and Cleanup succeeds.
  void BecomeOwner() const;
  base::Status Cleanup() const;
};

// Sets an empty certificate_id to the name-based (version 5, SHA-1) UUID of the first
// certificate's DER bytes in the nil namespace, so the same certificate always gets
// the same identifier. Leaves the bundle unchanged when it is null, already has an
// identifier, has no certificate or its first certificate has no DER bytes.
void PopulateCertificateID(CertificateBundle* bundle);

}  // namespace morwick::signer
