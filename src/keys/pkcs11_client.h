// The PKCS#11 client: key pairs generated on the HSM as persistent token objects,
// labelled for this service, used as ordinary signers, and destroyed when no
// longer needed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/wait_group.h"
#include "keys/pkcs11_key_generator.h"
#include "keys/pkcs11_session_with_reinitialise.h"
#include "log/logger.h"

namespace morwick::keys {

struct ClientOptions {
  std::string driver_path;  // the vendor's PKCS#11 module
  std::string partition_label;
  std::string partition_serial_number;  // empty when not configured
  bool signing_enabled = false;
  std::string instance_name;  // put into every key label
  // SHA-256 digests (lower-case hexadecimal) the module must match; empty allows any.
  std::vector<std::string> allowed_digests;
  // The sessions signing in parallel; 0 for
  // PKCS11SessionWithReinitialise::DefaultSize(). The token may allow fewer.
  size_t sessions = 0;
};

// Thread safety: safe for concurrent use.
class Client final : public PKCS11KeyGenerator {
 public:
  // Checks, in order: signing enabled ("HSM signing must be enabled"), a partition
  // label ("HSM partition label value cannot be empty"), the module file (see
  // ModuleFile::Open), its digest against the allowed list ("not allowed pkcs11 client
  // library"); then opens the sessions ("failed to create new session: %w"). The module
  // is loaded through the very descriptor that was checked, which stays open for the
  // replacement sessions. `pin` is cleansed here and never printed.
  static base::Result<std::unique_ptr<Client>> New(ClientOptions options, std::string pin,
                                                   log::Logger logger);

  // Error: "invalid RSA key size of %d, key size must be between %d-%d" outside
  // 1024-4098 bits; errors of the token are returned unchanged.
  base::Result<std::shared_ptr<CleanableSigner>> GenerateRSAKey(uint16_t bits,
                                                                Cleaner* cleaner) override;
  // Error: "unsupported elliptic curve" for a curve without parameters.
  base::Result<std::shared_ptr<CleanableSigner>> GenerateECKey(Curve curve,
                                                               Cleaner* cleaner) override;

  // Destroys every token object with the ID (a key pair's two objects).
  PKCS11SessionWithReinitialise::DestroyResult DeleteObjectsByID(const PKCS11KeyPairID& id);

  // Waits until every generated key pair has been cleaned up, then closes the session.
  // When `ctx` ends first the session is closed anyway and the error says how many
  // clean-ups were still outstanding (their key pairs stay on the token).
  base::Status CloseSession(const base::Context& ctx);

 private:
  Client(std::string instance_name, log::Logger logger,
         std::shared_ptr<PKCS11SessionWithReinitialise> session)
      : instance_name_(std::move(instance_name)),
        log_(std::move(logger)),
        pk11_session_(std::move(session)) {}

  struct KeyShape;
  base::Result<std::shared_ptr<CleanableSigner>> Generate(const KeyShape& shape, Cleaner* cleaner);

  const std::string instance_name_;
  const log::Logger log_;
  base::WaitGroup wait_for_cleanups_;
  const std::shared_ptr<PKCS11SessionWithReinitialise> pk11_session_;
};

}  // namespace morwick::keys
