#include "base/secret.h"

#include <openssl/crypto.h>

namespace morwick::base {

Secret::Secret(std::string& text) {
  // Reserve first so that the copy never reallocates and leaves a stale buffer behind.
  text_.reserve(text.size());
  text_.append(text);
  CleanseString(text);
}

Secret::Secret(Secret&& other) noexcept : Secret(other.text_) {}

void Secret::Wipe() { CleanseString(text_); }

void CleanseString(std::string& text) {
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

}  // namespace morwick::base
