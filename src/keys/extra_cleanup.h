// SignerWithExtraCleanup: wraps a signer whose key pair lives outside the process
// with one more clean-up step and ties it to a Cleaner, so that the pair is
// destroyed when the attempt that made it ends, unless someone became its owner.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "keys/cleaner.h"
#include "keys/signer.h"
#include "log/logger.h"

namespace morwick::keys {

// Runs after the inner signer's own clean-up; the argument tells whether every
// earlier clean-up succeeded.
using ExtraCleanupFunc = std::function<base::Status(bool did_previous_cleanups_succeed)>;

// 1. If `signer` is a CleanableSigner it becomes owned by the wrapper.
// 2. Registers on `cleaner` a function that, while the wrapper is still unowned,
//    calls the wrapper's Cleanup(); its error is logged ("failed to cleanup") and
//    swallowed.
// The wrapper forwards PKCS11KeyPairID, Public and Sign to `signer`. BecomeOwner
// marks the inner signer and the wrapper owned. Cleanup cleans the inner signer
// first (when cleanable), then runs `extra_cleanup`; errors are aggregated.
// Wrappers nest: owning the outer one owns the chain; cleaning it cleans the chain
// from the inside out.
// The Cleaner keeps the wrapper alive until it is dropped. Without a Cleaner (null)
// nothing is registered: only an explicit Cleanup() destroys the pair.
std::shared_ptr<CleanableSigner> SignerWithExtraCleanup(
    std::shared_ptr<SignerWithPKCS11KeyPairID> signer, ExtraCleanupFunc extra_cleanup,
    Cleaner* cleaner, log::Logger logger);

}  // namespace morwick::keys
