// The emulator's own certificate authority: a root CA kept in the state directory, the
// HTTPS server certificate, and intermediates issued from CSRs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/openssl.h"

namespace morwick::fakes::kova {

// Thread safety: immutable after Load; safe for concurrent use.
class EmulatorCA {
 public:
  // Reads root-ca.pem and root-ca-key.pem from `state_dir`, or creates them (the key
  // file with mode 0600) when absent. `name` names the emulator: a new root is
  // "<name> root CA" of the organisation <name>, and the server certificate is <name>.
  static base::Result<std::shared_ptr<EmulatorCA>> Load(const std::string& state_dir,
                                                        const std::string& name);

  const std::string& RootPEM() const { return root_pem_; }
  const std::string& RootPath() const { return root_path_; }

  // A server certificate for "localhost", 127.0.0.1, ::1 and `host`, valid for a year.
  struct ServerCredentials {
    std::shared_ptr<X509> certificate;
    std::shared_ptr<EVP_PKEY> key;
  };
  base::Result<ServerCredentials> IssueServerCertificate(const std::string& host) const;

  // An intermediate CA certificate (path length 0) for the CSR's subject and key, after
  // checking the CSR's signature. Returns its DER.
  base::Result<std::vector<uint8_t>> IssueIntermediate(const std::string& csr_pem,
                                                       base::Duration validity) const;
  // The root's DER.
  std::vector<uint8_t> RootDer() const;

 private:
  std::string name_;
  std::shared_ptr<X509> root_;
  std::shared_ptr<EVP_PKEY> root_key_;
  std::string root_pem_;
  std::string root_path_;
};

}  // namespace morwick::fakes::kova
