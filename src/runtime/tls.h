// TLS settings of an HTTPS server, asked for on every handshake.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace morwick::runtime {

// What the client sent in its hello that a certificate choice may depend on.
struct ClientHelloInfo {
  std::string server_name;  // SNI host name; empty when the client sent none
};

// A certificate chain (the server certificate first, then its chain) and the private
// key of the first certificate. Immutable once built; safe to share between handshakes.
struct TlsCredentials {
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> private_key;
};

// The TLS settings of a server, as the serving TLS manager provides them.
// Thread safety: implementations must be safe for concurrent use; GetCertificate
// runs on the server's network task during every handshake and must not block long.
class TlsConfigProvider {
 public:
  virtual ~TlsConfigProvider() = default;
  // The credentials to present for this handshake; an error fails the handshake.
  virtual base::Result<TlsCredentials> GetCertificate(const ClientHelloInfo& hello) = 0;
  // The lowest protocol version accepted: 771 (TLS 1.2) or 772 (TLS 1.3).
  virtual int MinVersion() const = 0;
  // Waits until GetCertificate has credentials to give (success) or `ctx` ends (its
  // error). A server opens its listener only then, so that no client meets a
  // handshake that fails for want of a certificate (as during a start or a reload,
  // before the signer holds its intermediate); it is refused instead. Providers whose
  // credentials are there from the start keep this default.
  virtual base::Status WaitForCertificate(const base::Context&) { return base::Ok(); }
};

}  // namespace morwick::runtime
