/*
 * Connects a credentials provider to an OpenSSL server context. ConfigureServerTls stores the
 * config pointer in the context, and OpenSSL hands it back to CertificateCallback during each
 * handshake, so new credentials take effect without rebuilding the context. The minimum version,
 * in contrast, is read once at setup.
 */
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
    // Returning 0 makes OpenSSL abort the handshake with an alert; 1 lets it go on.
    return 0;
  }
  if (credentials->chain.empty() || !credentials->private_key) return 0;
  if (SSL_use_certificate(ssl, credentials->chain.front().get()) != 1) return 0;
  if (SSL_use_PrivateKey(ssl, credentials->private_key.get()) != 1) return 0;
  // Adding appends, so the connection's chain is emptied first.
  SSL_clear_chain_certs(ssl);
  for (size_t i = 1; i < credentials->chain.size(); ++i) {
    // add1 takes its own reference, so the certificate outlives `credentials`. Index 0 was set
    // above as the server certificate.
    if (SSL_add1_chain_cert(ssl, credentials->chain[i].get()) != 1) return 0;
  }
  return 1;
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
  return base::Ok();
}

}  // namespace morwick::runtime
