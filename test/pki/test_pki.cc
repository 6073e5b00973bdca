/*
 * Builds keys, certificates and files for the tests and runs shell commands. MakeCert fills an
 * X509 field by field, signs it and returns it parsed again from DER. TestKey makes keys on demand
 * and TestdataKey loads stored ones; TempDir and Run pass results to the openssl command.
 */
#include "pki/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/openssl.h"
#include "pki/parse_key.h"

namespace morwick::pki::testing {

// Grows the pool up to `index`, so asking for key 3 first also makes keys 0 to 2, and a given
// index yields the same key in any order of calls. The index must not be negative.
std::shared_ptr<keys::InMemoryKey> TestKey(int index) {
  static std::mutex mu;
  static std::vector<std::shared_ptr<keys::InMemoryKey>> pool;
  std::lock_guard lock(mu);
  while (static_cast<int>(pool.size()) <= index) {
    pool.push_back(keys::GenerateECKey(keys::Curve::kP256).value());
  }
  return pool[index];
}

namespace {

// An empty value adds nothing. X509_add_ext stores a copy, so the extension is freed here.
void AddExt(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  if (value.empty()) return;
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

// Pass `issuer` and `issuer_key` together: the first supplies the issuer name, the second the
// signature.
Certificate MakeCert(const CertSpec& spec, const keys::InMemoryKey& subject_key,
                     const Certificate& issuer, const keys::InMemoryKey* issuer_key) {
  base::X509Ptr x(X509_new());
  // The encoded version counts from zero, so version 3 is stored as 2.
  X509_set_version(x.get(), spec.version - 1);
  static int serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer.x509()) : name);
  ASN1_TIME_set(X509_getm_notBefore(x.get()),
                std::chrono::system_clock::to_time_t(spec.not_before));
  ASN1_TIME_set(X509_getm_notAfter(x.get()), std::chrono::system_clock::to_time_t(spec.not_after));
  // The key has to be set before the extensions, because "hash" below derives the key identifier
  // from it.
  X509_set_pubkey(x.get(), subject_key.pkey());
  if (spec.version == 3) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer.x509() : x.get(), x.get(), nullptr, nullptr, 0);
    AddExt(x.get(), &ctx, NID_basic_constraints, spec.basic_constraints);
    AddExt(x.get(), &ctx, NID_key_usage, spec.key_usage);
    if (spec.subject_key_id) AddExt(x.get(), &ctx, NID_subject_key_identifier, "hash");
  }
  const keys::InMemoryKey& signing = issuer_key ? *issuer_key : subject_key;
  const bool ed25519 = EVP_PKEY_get_base_id(signing.pkey()) == EVP_PKEY_ED25519;
  // Ed25519 hashes internally, and OpenSSL requires a null digest for it.
  EXPECT_GT(X509_sign(x.get(), signing.pkey(), ed25519 ? nullptr : EVP_sha256()), 0);
  unsigned char* der = nullptr;
  const int len = i2d_X509(x.get(), &der);
  base::OpenSSLBytesPtr owned(der);
  return Certificate::FromDer(std::span<const uint8_t>(der, static_cast<size_t>(len))).value();
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "morwick-pki-XXXXXX").string();
  path_ = mkdtemp(tmpl.data());
}

TempDir::~TempDir() { std::filesystem::remove_all(path_); }

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string file = path_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the content is on file before a
  // command gets the path.
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

// Reads to the end before closing the pipe. Returns -1 if the shell cannot be started or does not
// exit normally.
int Run(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  const int status = pclose(pipe);
  if (output != nullptr) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::shared_ptr<keys::InMemoryKey> TestdataKey(const std::string& name) {
  auto signer = ParsePrivateKeyPEM(ReadTestdata(name + ".pkcs8.pem")).value();
  // The cast gives null if the parsed key is not an in-memory one.
  return std::dynamic_pointer_cast<keys::InMemoryKey>(signer);
}

std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(MORWICK_SOURCE_DIR) + "/test/pki/testdata/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace morwick::pki::testing
