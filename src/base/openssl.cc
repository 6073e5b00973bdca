/*
 * Drains OpenSSL's per-thread error queue, into one line of text or unread, so old entries cannot
 * mix into a later message.
 */
#include "base/openssl.h"

#include <openssl/err.h>

namespace morwick::base {

std::string OpenSSLErrorText() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    if (!text.empty()) text.append("; ");
    text.append(buf);
  }
  return text.empty() ? "unknown error" : text;
}

void ClearOpenSSLErrors() { ERR_clear_error(); }

}  // namespace morwick::base
