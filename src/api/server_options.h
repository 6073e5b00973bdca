// What the API servers share: how they get their issuer.
#pragma once

#include <functional>
#include <memory>

#include "auth/authenticator.h"
#include "issuer/issuer.h"
#include "log/logger.h"

namespace morwick::api {

// Makes a new issuer that authenticates with `authenticator`; each server builds its own.
using NewIssuerFunc = std::function<std::shared_ptr<const issuer::Interface>(
    const log::Logger& logger, std::shared_ptr<const auth::Authenticator> authenticator)>;

}  // namespace morwick::api
