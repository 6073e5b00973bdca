// Reading certificates and keys from PEM files. Each reads the whole file (up to
// kMaxPemFileSize bytes) and hands it to the matching PEM reader; read errors are
// returned unchanged.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keys/public_key.h"
#include "keys/signer.h"
#include "pki/certificate.h"

namespace morwick::pki {

// Larger files are refused by the readers below.
inline constexpr size_t kMaxPemFileSize = 16 << 20;

base::Result<std::vector<Certificate>> ParseCertificateFile(std::string_view path);
base::Result<std::shared_ptr<keys::Signer>> ParsePrivateKeyFile(std::string_view path);
base::Result<keys::PublicKey> ParsePublicKeyFile(std::string_view path);

// Reads a private key by trial (see ParsePrivateKeyFromPem). A read error gives
// "failed to fetch NEB authentication private key %q: %s".
base::Result<std::shared_ptr<keys::Signer>> ParsePrivateKeyFromPemFile(std::string_view path);

}  // namespace morwick::pki
