#include "runtime/tls_context.h"

#include "base/format.h"

namespace morwick::runtime {
namespace {

int CertificateCallback(SSL* ssl, void* arg) {
  const auto* config = static_cast<const ServerTlsConfig*>(arg);
  ClientHelloInfo hello;
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
    hello.server_name = name;
  }
  base::Result<TlsCredentials> credentials = config->provider->GetCertificate(hello);
  if (!credentials) {
    config->logger.V(1).Info("http: TLS handshake without certificate", "err",
                             credentials.error().message());
    return 0;
  }
  if (credentials->chain.empty() || !credentials->private_key) return 0;
  if (SSL_use_certificate(ssl, credentials->chain.front().get()) != 1) return 0;
  if (SSL_use_PrivateKey(ssl, credentials->private_key.get()) != 1) return 0;
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < credentials->chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, credentials->chain[i].get()) != 1) return 0;
  }
  return 1;
}

// Chooses the configured protocol when the client offers it; the answer points into
// the client's list, which outlives the callback.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                   unsigned int in_len, void* arg) {
  const auto* config = static_cast<const ServerTlsConfig*>(arg);
  for (unsigned int i = 0; i < in_len; i += in[i] + 1u) {
    const unsigned int len = in[i];
    if (i + 1 + len > in_len) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == config->alpn) {
      *out = in + i + 1;
      *out_len = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

base::Status ConfigureServerTls(SSL_CTX* ctx, const ServerTlsConfig* config) {
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  const int min_version = config->provider->MinVersion();
  if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1) {
    return base::Fail("unsupported minimum TLS version %d", min_version);
  }
  SSL_CTX_set_cert_cb(ctx, &CertificateCallback, const_cast<ServerTlsConfig*>(config));
  if (!config->alpn.empty()) {
    SSL_CTX_set_alpn_select_cb(ctx, &SelectProtocol, const_cast<ServerTlsConfig*>(config));
  }
  return base::Ok();
}

}  // namespace morwick::runtime
