// Private and public keys as PEM text (or DER, see below). A private key that parses writes back as
// PEM that parses to the same key; a public key's DER reads back to the same key.
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "keys/signer.h"
#include "pki/encode.h"
#include "pki/parse_key.h"
#include "pki/pem.h"

namespace {

void RoundTrip(const morwick::keys::Signer& key) {
  auto pem = morwick::pki::EncodePrivateKey(key);
  MORWICK_FUZZ_CHECK(pem.has_value());
  auto again = morwick::pki::ParsePrivateKeyPEM(*pem);
  OPENSSL_cleanse(pem->data(), pem->size());
  MORWICK_FUZZ_CHECK(again.has_value());
  MORWICK_FUZZ_CHECK((*again)->Public().Equal(key.Public()));
}

// Checking an RSA private key costs a primality test of each prime, so the reader
// that ignores the block type runs once per input and its keys are compared with
// the typed reader's instead of being encoded again.
void ParseAll(std::string_view text, bool untyped_reader) {
  auto typed = morwick::pki::ParsePrivateKeyPEM(text);
  if (typed) RoundTrip(**typed);
  if (untyped_reader) {
    auto key = morwick::pki::ParsePrivateKeyFromPem(text, "fuzz.pem");
    if (key && typed) MORWICK_FUZZ_CHECK((*key)->Public().Equal((*typed)->Public()));
  }
  if (auto key = morwick::pki::ParsePublicKeyPEM(text)) {
    const std::vector<uint8_t> der = key->Der();
    MORWICK_FUZZ_CHECK(!der.empty());
    auto again = morwick::pki::ParsePublicKeyPEM(morwick::pki::EncodePem("PUBLIC KEY", der));
    MORWICK_FUZZ_CHECK(again.has_value());
    MORWICK_FUZZ_CHECK(again->Equal(*key));
  }
}

}  // namespace

// Input that starts like DER is wrapped in a PEM block of each key type, so that
// mutations reach the DER directly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || data[0] != 0x30) {
    ParseAll(morwick::fuzz::AsText(data, size), true);
    return 0;
  }
  bool first = true;
  for (const char* type :
       {"PRIVATE KEY", "EC PRIVATE KEY", "RSA PRIVATE KEY", "PUBLIC KEY", "RSA PUBLIC KEY"}) {
    std::string pem = morwick::pki::EncodePem(type, std::span<const uint8_t>(data, size));
    ParseAll(pem, std::exchange(first, false));
    OPENSSL_cleanse(pem.data(), pem.size());
  }
  return 0;
}
