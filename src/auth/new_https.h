// The authenticator of the TCP listeners of the REST and gRPC servers.
#pragma once

#include <memory>

#include "auth/authenticator.h"
#include "config/config.h"
#include "runtime/manager.h"

namespace morwick::auth {

// The custom-claims authenticator when `server.authentication.jwt` is present (with
// `server.authorization`), else the standard-claims one when
// `server.authentication.jwtStandardClaims` is present; either is registered with
// `manager`. Otherwise "no authenticator defined". One instance serves both the REST
// and the gRPC TCP listener.
base::Result<std::shared_ptr<Authenticator>> NewHTTPS(runtime::Interface& manager,
                                                      const config::Server& server);

}  // namespace morwick::auth
