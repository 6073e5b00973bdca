// Test helpers: certificates built directly with OpenSSL (independent of the code
// under test), files in a temporary directory, and the openssl command.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "keys/in_memory_key.h"
#include "keys/signer.h"
#include "pki/certificate.h"

namespace morwick::pki::testing {

struct CertSpec {
  std::string cn;
  // Extension texts in openssl's configuration syntax; empty leaves the extension out.
  std::string basic_constraints = "critical,CA:TRUE,pathlen:0";
  std::string key_usage = "critical,keyCertSign,digitalSignature";
  bool subject_key_id = true;
  int version = 3;
  base::TimePoint not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  base::TimePoint not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
};

// A P-256 key (cached pool: index selects one of a few keys made once per process).
std::shared_ptr<keys::InMemoryKey> TestKey(int index = 0);

// Signs `spec` for `subject_key`; self-signed when `issuer` is absent.
Certificate MakeCert(const CertSpec& spec, const keys::InMemoryKey& subject_key,
                     const Certificate& issuer = Certificate(),
                     const keys::InMemoryKey* issuer_key = nullptr);

// A key that only signs, as a key on a PKCS#11 device does: it offers no private key
// material, so code under test must go through keys::Signer.
class SignOnlyKey final : public keys::Signer {
 public:
  explicit SignOnlyKey(std::shared_ptr<keys::Signer> key) : key_(std::move(key)) {}
  keys::PublicKey Public() const override { return key_->Public(); }
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest,
                                          const keys::SignerOpts& opts) const override {
    return key_->Sign(digest, opts);
  }

 private:
  std::shared_ptr<keys::Signer> key_;
};

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Runs a shell command; returns its exit status and fills `output` with stdout and stderr.
int Run(const std::string& command, std::string* output = nullptr);

std::string ReadTestdata(const std::string& name);

// The in-memory key of testdata/<name>.pkcs8.pem ("rsa3072", "p521", "ed25519", ...).
std::shared_ptr<keys::InMemoryKey> TestdataKey(const std::string& name);

}  // namespace morwick::pki::testing
