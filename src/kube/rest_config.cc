/*
 * Clears a config's three secrets on destruction, through OPENSSL_cleanse because compilers may
 * drop a plain memset.
 */
#include "kube/rest_config.h"

#include <openssl/crypto.h>

namespace morwick::kube {
namespace {

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

RestConfig::~RestConfig() {
  Wipe(key_data);
  Wipe(bearer_token);
  Wipe(password);
}

}  // namespace morwick::kube
