// Defaults and validation of a loaded (and, in Talvex mode, merged) configuration.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/field_error.h"
#include "kube/load_rest_config.h"

namespace morwick::config {

// Fills missing values in place; never fails. A value counts as missing when
// it is empty, zero or absent. Reads TMPDIR for the self-signed trust root.
void Default(Config& config);

// Checks the whole configuration: the bootstrap section (root "bootstrap"), the
// signer (root "signer"), the request-ingress sections (root ".") and the
// policies (root "policies"). Returns the aggregated field errors (ToAggregate).
// Files named by the configuration are inspected and parsed, never created;
// `in_cluster` is where the controller's in-cluster client configuration comes
// from when no kubeconfig file is set.
base::Status Validate(const Config& config, const kube::InClusterEnvironment& in_cluster =
                                                kube::InClusterEnvironment::Process());

// The field errors of the bootstrap section alone, with paths under `path`.
FieldErrors ValidateBootstrap(std::string_view path, const Bootstrap& bootstrap);

// The field errors of a policy list, with paths under `path` ("policies").
// `dev_mode` forbids subject and alternative-name rules; `talvex_mode` checks them.
FieldErrors ValidatePolicies(std::string_view path, const std::vector<Policy>& policies,
                             bool dev_mode, bool talvex_mode);

}  // namespace morwick::config
