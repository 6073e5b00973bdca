/*
 * Reads PEM files under a size limit and hands the text to the parsers, with private key text held
 * in a wrapper that wipes it on destruction.
 */
#include "pki/files.h"

#include <openssl/crypto.h>

#include "base/file.h"
#include "base/format.h"
#include "pki/parse_certificate.h"
#include "pki/parse_key.h"

namespace morwick::pki {
namespace {

// File contents that are wiped when they go out of scope.
struct CleansedText {
  std::string text;
  // A plain memset of memory about to be freed may be optimised away; OPENSSL_cleanse is not.
  ~CleansedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

base::Result<std::vector<Certificate>> ParseCertificateFile(std::string_view path) {
  auto pem = base::ReadFile(path, kMaxPemFileSize);
  if (!pem) return std::unexpected(pem.error());
  return ParseCertificatePEM(*pem);
}

base::Result<std::shared_ptr<keys::Signer>> ParsePrivateKeyFile(std::string_view path) {
  auto pem = base::ReadFile(path, kMaxPemFileSize);
  if (!pem) return std::unexpected(pem.error());
  // Lives to the end of the function, so the wipe follows the parse whether it succeeds or fails.
  CleansedText text{std::move(*pem)};
  return ParsePrivateKeyPEM(text.text);
}

base::Result<keys::PublicKey> ParsePublicKeyFile(std::string_view path) {
  auto pem = base::ReadFile(path, kMaxPemFileSize);
  if (!pem) return std::unexpected(pem.error());
  return ParsePublicKeyPEM(*pem);
}

base::Result<std::shared_ptr<keys::Signer>> ParsePrivateKeyFromPemFile(std::string_view path) {
  auto pem = base::ReadFile(path, kMaxPemFileSize);
  if (!pem)
    return base::Fail("failed to fetch NEB authentication private key %q: %s", path, pem.error());
  CleansedText text{std::move(*pem)};
  return ParsePrivateKeyFromPem(text.text, path);
}

}  // namespace morwick::pki
