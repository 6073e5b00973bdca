/*
 * Keeps a root CA on disk and signs certificates with it. Load either reads the stored root or
 * generates and writes a new one, so clients that trust the root file go on working after a
 * restart. Server and intermediate certificates, like a new root, go through one Sign helper,
 * which takes a Spec of what differs between them and sets version, serial number, start time and
 * signature itself. The issuing methods are const and leave nothing on disk.
 */
#include "emulator_pki.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace morwick::fakes::kova {
namespace {

using base::Fail;

// Copies the text, because the pointer leads into the BIO's own buffer, which is gone once the BIO
// is freed.
std::string Bio(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read %s", path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

base::Status WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out || !(out << text)) return Fail("cannot write %s", path);
  out.close();
  if (chmod(path.c_str(), mode) != 0) return Fail("cannot set the mode of %s", path);
  return {};
}

void SetSerial(X509* x) {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof(bytes));
  // Clearing the top bit keeps the serial number positive within 16 bytes; with that bit set, its
  // DER form would need an extra zero byte in front.
  bytes[0] &= 0x7f;
  base::BignumPtr bn(BN_bin2bn(bytes, sizeof(bytes), nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x));
}

// The context gives OpenSSL both certificates, from which it works out values such as "hash" (from
// the subject's public key) and "keyid" (from the issuer's key identifier). The public key must
// therefore be set on `cert` before this is called.
base::Status AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  base::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so `ext` is still freed here.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Fail("cannot add extension %s: %s", value, base::OpenSSLErrorText());
  }
  return {};
}

// Borrows its pointers: the subject and the key must outlive the Sign call that uses them.
struct Spec {
  X509_NAME* subject;
  EVP_PKEY* public_key;
  int64_t lifetime_seconds;
  std::vector<std::pair<int, std::string>> extensions;
};

// A null `issuer` means self-signed: the subject doubles as issuer name, and `issuer_key` must be
// the private half of spec.public_key. Otherwise `issuer_key` must belong to `issuer`.
base::Result<std::shared_ptr<X509>> Sign(const Spec& spec, X509* issuer, EVP_PKEY* issuer_key) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509* x = cert.get();
  X509_set_version(x, 2);
  SetSerial(x);
  // Starting five minutes in the past lets a client whose clock runs slightly behind accept a
  // fresh certificate.
  X509_gmtime_adj(X509_getm_notBefore(x), -300);
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(spec.lifetime_seconds));
  X509_set_subject_name(x, spec.subject);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : spec.subject);
  X509_set_pubkey(x, spec.public_key);
  for (const auto& [nid, value] : spec.extensions) {
    // A self-signed certificate is its own issuer in the extension context too.
    if (auto s = AddExtension(x, issuer ? issuer : x, nid, value); !s) {
      return std::unexpected(s.error());
    }
  }
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) {
    return Fail("cannot sign certificate: %s", base::OpenSSLErrorText());
  }
  return cert;
}

std::vector<uint8_t> Der(X509* x) {
  unsigned char* out = nullptr;
  // With a null `out`, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free. A failed encoding gives an empty vector.
  const int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  std::vector<uint8_t> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

}  // namespace

base::Result<std::shared_ptr<EmulatorCA>> EmulatorCA::Load(const std::string& state_dir,
                                                           const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return Fail("cannot create state directory %s: %s", state_dir, ec.message());
  auto ca = std::make_shared<EmulatorCA>();
  ca->name_ = name;
  ca->root_path_ = (std::filesystem::path(state_dir) / "root-ca.pem").string();
  const std::string key_path = (std::filesystem::path(state_dir) / "root-ca-key.pem").string();

  // Both files must exist to be reused; if either is missing, a new pair is made and written to
  // both paths. A stored root keeps its old subject even when `name` is now different.
  if (std::filesystem::exists(ca->root_path_) && std::filesystem::exists(key_path)) {
    base::Result<std::string> cert_pem = ReadFile(ca->root_path_);
    base::Result<std::string> key_pem = ReadFile(key_path);
    if (!cert_pem) return std::unexpected(cert_pem.error());
    if (!key_pem) return std::unexpected(key_pem.error());
    base::BioPtr cert_bio(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
    base::BioPtr key_bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
    ca->root_.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), X509_free);
    ca->root_key_.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr),
                        EVP_PKEY_free);
    // Wipes the PEM text of the private key before any of the returns below; from here on the
    // parsed key is the one in use.
    OPENSSL_cleanse(key_pem->data(), key_pem->size());
    if (!ca->root_ || !ca->root_key_) {
      return Fail("cannot read the root CA in %s: %s", state_dir, base::OpenSSLErrorText());
    }
    ca->root_pem_ = *cert_pem;
    return ca;
  }

  ca->root_key_.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const std::string root_cn = name + " root CA";
  base::X509NamePtr subject(X509_NAME_new());
  X509_NAME_add_entry_by_txt(subject.get(), "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(root_cn.c_str()), -1, -1, 0);
  auto root = Sign({subject.get(),
                    ca->root_key_.get(),
                    int64_t{10} * 365 * 24 * 3600,
                    {{NID_basic_constraints, "critical,CA:TRUE"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
                     {NID_subject_key_identifier, "hash"}}},
                   nullptr, ca->root_key_.get());
  if (!root) return std::unexpected(root.error());
  ca->root_ = *root;
  base::BioPtr cert_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), ca->root_.get());
  ca->root_pem_ = Bio(cert_bio.get());
  base::BioPtr key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(key_bio.get(), ca->root_key_.get(), nullptr, nullptr, 0, nullptr,
                           nullptr);
  std::string key_pem = Bio(key_bio.get());
  // The key goes first. If a first run ends before the certificate is written, the next Load finds
  // just one file and makes a new pair. The result is examined after the wipe, so the key text is
  // cleared on failure as well.
  base::Status written = WriteFile(key_path, key_pem, 0600);
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  if (!written) return std::unexpected(written.error());
  if (auto s = WriteFile(ca->root_path_, ca->root_pem_, 0644); !s)
    return std::unexpected(s.error());
  return ca;
}

base::Result<EmulatorCA::ServerCredentials> EmulatorCA::IssueServerCertificate(
    const std::string& host) const {
  ServerCredentials out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  base::X509NamePtr name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name_.c_str()), -1, -1, 0);
  std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
  if (!host.empty() && host != "localhost" && host != "127.0.0.1" && host != "::1" &&
      host != "0.0.0.0") {
    const bool is_ip = host.find_first_not_of("0123456789.:") == std::string::npos;
    san += (is_ip ? ",IP:" : ",DNS:") + host;
  }
  auto cert = Sign({name.get(),
                    out.key.get(),
                    365 * 24 * 3600,
                    {{NID_basic_constraints, "critical,CA:FALSE"},
                     {NID_key_usage, "critical,digitalSignature"},
                     {NID_ext_key_usage, "serverAuth"},
                     {NID_subject_alt_name, san},
                     {NID_authority_key_identifier, "keyid"}}},
                   root_.get(), root_key_.get());
  if (!cert) return std::unexpected(cert.error());
  out.certificate = *cert;
  return out;
}

base::Result<std::vector<uint8_t>> EmulatorCA::IssueIntermediate(const std::string& csr_pem,
                                                                 base::Duration validity) const {
  base::BioPtr bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  base::X509ReqPtr csr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!csr) {
    base::ClearOpenSSLErrors();
    return Fail("the certificate signing request is not a PEM CSR");
  }
  // The key and the subject name used below still belong to `csr`, which must live until Sign
  // returns.
  EVP_PKEY* key = X509_REQ_get0_pubkey(csr.get());
  // The request is signed with the key it asks to have certified, so this shows that the requester
  // holds the private key.
  if (key == nullptr || X509_REQ_verify(csr.get(), key) != 1) {
    base::ClearOpenSSLErrors();
    return Fail("the certificate signing request's signature does not verify");
  }
  const int64_t seconds =
      std::max<int64_t>(60, std::chrono::duration_cast<std::chrono::seconds>(validity).count());
  // Only the subject and the key come from the request; extensions it asks for are not carried
  // over. With pathlen:0 the new CA can issue end certificates but no further CAs.
  auto cert = Sign({X509_REQ_get_subject_name(csr.get()),
                    key,
                    seconds,
                    {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
                     {NID_subject_key_identifier, "hash"},
                     {NID_authority_key_identifier, "keyid"}}},
                   root_.get(), root_key_.get());
  if (!cert) return std::unexpected(cert.error());
  return Der(cert->get());
}

std::vector<uint8_t> EmulatorCA::RootDer() const { return Der(root_.get()); }

}  // namespace morwick::fakes::kova
