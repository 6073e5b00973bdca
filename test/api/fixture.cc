/*
 * Supplies the API tests with the test CA, a signer that can hold it, and access to the openssl
 * command line. Certificates under test are written to temporary files, handed to a shell command
 * by path, and judged by the text it prints.
 */
#include "api/fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "pki/parse_certificate.h"
#include "pki/parse_key.h"

namespace morwick::api::testing {
namespace {

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, so the failure only appears when the PEM
  // is parsed.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string TestCAPem() {
  return ReadFile(std::string(MORWICK_SOURCE_DIR) + "/test/issuer/testdata/ca.pem");
}
std::string TestCAKeyPem() {
  return ReadFile(std::string(MORWICK_SOURCE_DIR) + "/test/issuer/testdata/ca.key");
}

std::shared_ptr<signer::Signer> NewSigner(bool with_bundle) {
  RecordingManager manager;
  auto s = signer::InMemorySigner::New(log::Logger(), manager).value();
  if (with_bundle) {
    auto bundle = std::make_shared<signer::CertificateBundle>(
        signer::CertificateBundle{"ca-id", pki::ParseCertificatePEM(TestCAPem()).value()});
    auto stored = s->Store(
        base::Context::Background(),
        signer::CryptoBundle{pki::ParsePrivateKeyPEM(TestCAKeyPem()).value(), std::move(bundle)});
    EXPECT_TRUE(stored.has_value());
  }
  return s;
}

std::string Shell(const std::string& command) {
  std::string out;
  // The pipe carries standard output only; callers that want error text add 2>&1. The exit status
  // is dropped, so they judge by the output.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

bool Verifies(const std::string& chain_pem) {
  TempFile ca(TestCAPem());
  TempFile chain(chain_pem);
  return Shell("openssl verify -CAfile " + ca.path() + " " + chain.path() + " 2>&1").find(": OK") !=
         std::string::npos;
}

TempFile::TempFile(const std::string& content) {
  // Must be a writable array, since mkstemp replaces the X's in place with the name it chose.
  char name[] = "/tmp/morwick-api-XXXXXX";
  int fd = mkstemp(name);
  path_ = name;
  (void)!write(fd, content.data(), content.size());
  close(fd);
}
TempFile::~TempFile() { unlink(path_.c_str()); }

}  // namespace morwick::api::testing
