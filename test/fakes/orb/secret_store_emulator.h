// An emulator of the secret store (HashiCorp Vault's HTTP API) for the three
// secret-source steps: JWT login for a role, a key-value (version 2) secret read, and
// LDAP credentials; errors in the store's body form {"errors": [...]}.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "log/logger.h"

namespace morwick::fakes::orb {

struct SecretStoreOptions {
  std::string host = "127.0.0.1";
  int port = 0;
  // Holds the root CA (shared with the ORB emulator when the directory is the same).
  std::string state_dir;
  // POST /v1/<auth path>/login accepts {"jwt": jwts[role], "role": role}; the auth
  // path is "auth/jwt" unless set.
  std::string auth_path = "auth/jwt";
  std::map<std::string, std::string> jwts;
  // GET /v1/<path> answers {"data": {"data": kv[path]}} to a valid token.
  std::map<std::string, std::map<std::string, std::string>> kv;
  // GET /v1/<path> answers {"data": ldap[path]} (keys "username", "password").
  std::map<std::string, std::map<std::string, std::string>> ldap;
};

// Thread safety: all operations are safe for concurrent use.
class SecretStoreEmulator {
 public:
  static base::Result<std::unique_ptr<SecretStoreEmulator>> Start(
      SecretStoreOptions options, log::Logger logger = log::Logger());
  ~SecretStoreEmulator();

  std::string BaseURL() const;
  const std::string& RootPEM() const;
  // Logins that succeeded.
  int Logins() const;

  struct State;

 private:
  explicit SecretStoreEmulator(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace morwick::fakes::orb
