#include "api/grpc_credentials.h"

#include <grpc/grpc.h>
#include <openssl/pem.h>

#include <cstdlib>

#include "base/error.h"
#include "base/format.h"
#include "base/openssl.h"

namespace morwick::api::grpcapi {
namespace {

// `bio`'s text ended by a NUL, for gRPC's C strings; nullptr when writing failed.
const char* Terminated(BIO* bio) {
  char* data = nullptr;
  if (BIO_write(bio, "", 1) != 1 || BIO_get_mem_data(bio, &data) <= 0) return nullptr;
  return data;
}

// The configuration gRPC builds its next handshakes from. gRPC copies the text; the
// key's buffer is cleansed when freed.
base::Result<grpc_ssl_server_certificate_config*> Config(
    const runtime::TlsCredentials& credentials) {
  if (credentials.chain.empty() || !credentials.private_key) {
    return base::Fail("no certificate or no key");
  }
  base::BioPtr chain(BIO_new(BIO_s_mem()));
  base::BioPtr roots(BIO_new(BIO_s_mem()));
  base::BioPtr key(BIO_new(BIO_s_secmem()));
  if (!chain || !roots || !key) return base::Fail("%s", base::OpenSSLErrorText());
  for (const auto& cert : credentials.chain) {
    if (PEM_write_bio_X509(chain.get(), cert.get()) != 1) {
      return base::Fail("%s", base::OpenSSLErrorText());
    }
  }
  // gRPC wants trusted roots even though it asks clients for no certificate, so it
  // never uses them: the top of the chain serves.
  if (PEM_write_bio_X509(roots.get(), credentials.chain.back().get()) != 1 ||
      PEM_write_bio_PrivateKey(key.get(), credentials.private_key.get(), nullptr, nullptr, 0,
                               nullptr, nullptr) != 1) {
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  const grpc_ssl_pem_key_cert_pair pair{Terminated(key.get()), Terminated(chain.get())};
  const char* root_text = Terminated(roots.get());
  if (pair.private_key == nullptr || pair.cert_chain == nullptr || root_text == nullptr) {
    return base::Fail("%s", base::OpenSSLErrorText());
  }
  return grpc_ssl_server_certificate_config_create(root_text, &pair, 1);
}

}  // namespace

void ChooseTLS12CipherSuite() {
  setenv("GRPC_SSL_CIPHER_SUITES", "ECDHE-ECDSA-AES128-GCM-SHA256", /*overwrite=*/0);
}

ServingCredentials::ServingCredentials(log::Logger logger,
                                       std::shared_ptr<runtime::TlsConfigProvider> tls)
    : logger_(std::move(logger)),
      tls_(std::move(tls)),
      credentials_(grpc_ssl_server_credentials_create_with_options(
          grpc_ssl_server_credentials_create_options_using_config_fetcher(
              GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE, &ServingCredentials::Fetch, this))) {}

ServingCredentials::~ServingCredentials() { grpc_server_credentials_release(credentials_); }

int ServingCredentials::AddPortToServer(const std::string& addr, grpc_server* server) {
  // gRPC asks for the first certificate while adding the port, and fails the port
  // (without saying so for external ones) when it gets none.
  const int port = grpc_server_add_http2_port(server, addr.c_str(), credentials_);
  std::lock_guard lock(mu_);
  attached_ = served_ != nullptr;
  return port;
}

grpc_ssl_certificate_config_reload_status ServingCredentials::Fetch(
    void* self, grpc_ssl_server_certificate_config** config) {
  auto* creds = static_cast<ServingCredentials*>(self);
  base::Result<runtime::TlsCredentials> current = creds->tls_->GetCertificate({});
  if (!current) {
    creds->logger_.V(1).Info("grpc: TLS handshake without certificate", "err",
                             current.error().message());
    return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_FAIL;
  }
  std::lock_guard lock(creds->mu_);
  if (!current->chain.empty() && current->chain.front() == creds->served_) {
    return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_UNCHANGED;
  }
  base::Result<grpc_ssl_server_certificate_config*> next = Config(*current);
  if (!next) {
    creds->logger_.Error(next.error(), "grpc: cannot hand the serving certificate to gRPC");
    return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_FAIL;
  }
  creds->served_ = current->chain.front();
  *config = *next;
  return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_NEW;
}

}  // namespace morwick::api::grpcapi
