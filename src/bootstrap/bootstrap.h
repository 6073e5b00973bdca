// The source of the signing bundle: the intermediate CA certificate chain and its key.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "keys/cleaner.h"
#include "signer/bundle.h"

namespace morwick::bootstrap {

// Thread safety: implementations are safe for concurrent use (they serialise their own
// fetches).
class Bootstrap {
 public:
  virtual ~Bootstrap() = default;
  // A new signing bundle, the signing certificate first. Whatever the attempt leaves
  // outside the process (HSM key pairs) is registered on `cleaner`, which destroys it
  // when it runs unless the bundle's owner has taken it over by then.
  virtual base::Result<signer::CryptoBundle> Fetch(const base::Context& ctx,
                                                   keys::Cleaner& cleaner) = 0;
};

}  // namespace morwick::bootstrap
