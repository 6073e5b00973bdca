/*
 * Passes ownership calls on to the bundle's key and derives a repeatable identifier for
 * certificates that came without one.
 */
#include "signer/bundle.h"

#include "base/uuid.h"

namespace morwick::signer {

void CryptoBundle::BecomeOwner() const {
  // The cast also gives null for a bundle without a key, which is then treated like a key with
  // nothing to clean up.
  if (auto* cleanable = dynamic_cast<keys::CleanableSigner*>(private_key.get())) {
    cleanable->BecomeOwner();
  }
}

base::Status CryptoBundle::Cleanup() const {
  if (auto* cleanable = dynamic_cast<keys::CleanableSigner*>(private_key.get())) {
    return cleanable->Cleanup();
  }
  return base::Ok();
}

void PopulateCertificateID(CertificateBundle* bundle) {
  // The null test must come first, since the others dereference the pointer.
  if (bundle == nullptr || !bundle->certificate_id.empty() || bundle->certificate.empty()) return;
  const pki::Certificate& first = bundle->certificate.front();
  if (!first || first.Raw().empty()) return;
  const std::vector<uint8_t>& der = first.Raw();
  bundle->certificate_id =
      base::Uuid::NewV5(base::Uuid(), std::string_view(reinterpret_cast<const char*>(der.data()),
                                                       der.size()))
          .String();
}

}  // namespace morwick::signer
