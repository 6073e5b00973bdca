// What an OpenSSL writer (PEM_write_bio_*) writes, as text.
#pragma once

#include <openssl/bio.h>

#include <string>

namespace morwick::testing {

// Runs `write(bio)` on a memory BIO and returns what it wrote.
template <class Write>
std::string WrittenText(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace morwick::testing
