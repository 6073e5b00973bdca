// The TLS credentials of the gRPC server over TCP: gRPC completes each handshake
// itself, asking for the certificate on every new connection, so a renewed certificate
// serves the connections accepted from then on while open ones keep theirs. The chain
// and key reach gRPC as PEM text in memory only. The minimum protocol version is
// not enforced here (gRPC accepts TLS 1.2 and 1.3): TLSListener checks it first.
#pragma once

#include <grpc/grpc_security.h>
#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <mutex>
#include <string>

#include "log/logger.h"
#include "runtime/tls.h"

namespace morwick::api::grpcapi {

// gRPC lets a TLS 1.2 client choose among the server's cipher suites (it sets no
// server preference), so its servers offer TLS 1.2 clients one suite only,
// ECDHE-ECDSA-AES128-GCM-SHA256 (serving keys are P-256), through gRPC's setting
// GRPC_SSL_CIPHER_SUITES unless it is set already. TLS 1.3 suites are not affected.
// gRPC reads the setting once, at its first TLS handshake.
// REQUIRES: no other thread runs yet (it changes the environment).
void ChooseTLS12CipherSuite();

// Thread safety: gRPC asks for certificates from its own threads, concurrently; the
// rest follows grpc::ServerCredentials (used while a server is built). Outlives every
// gRPC server it is given to.
class ServingCredentials final : public grpc::ServerCredentials {
 public:
  ServingCredentials(log::Logger logger, std::shared_ptr<runtime::TlsConfigProvider> tls);
  ~ServingCredentials() override;

  // Ignored: calls carry bearer tokens that the services check themselves.
  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {}

  // True once gRPC took these credentials for a port of a server, which needs a
  // certificate: without one gRPC fails the port (and with it every connection).
  bool Attached() const {
    std::lock_guard lock(mu_);
    return attached_;
  }

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override;
  // gRPC's question for the current certificate: a new configuration when it changed.
  static grpc_ssl_certificate_config_reload_status Fetch(
      void* self, grpc_ssl_server_certificate_config** config);

  const log::Logger logger_;
  const std::shared_ptr<runtime::TlsConfigProvider> tls_;
  grpc_server_credentials* const credentials_;
  mutable std::mutex mu_;
  bool attached_ = false;         // guarded by mu_
  std::shared_ptr<X509> served_;  // guarded by mu_; the leaf last handed to gRPC
};

}  // namespace morwick::api::grpcapi
