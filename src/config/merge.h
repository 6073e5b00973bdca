// Writing the control plane's configuration document into the local configuration.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/ca_issuer_configuration.h"
#include "config/config.h"

namespace morwick::config {

// In Talvex mode the control plane owns the policies, the signer, client
// authentication and authorization, the cloud providers, the minimum TLS versions and
// the controller's allowed policies. A local file that sets any of them is refused
// with "please remove the following fields from your local configuration file: [...].
// Why? Because the configuration file contains 'bootstrap.<type>', so those settings
// will be downloaded from the bootstrap server" and nothing is merged. Otherwise the
// document's settings are written into `config` (policy IDs translated into policy
// names through the document's "policyDefinitions"; an unknown ID becomes an empty
// name that validation reports). REQUIRES: runs before Default, so that only what the
// file itself sets counts as set.
base::Status ValidateAndMerge(Config& config, const remote::CAIssuerConfiguration& document);

// The dotted keys of the settings above that `config` sets, sorted: what a local file
// in Talvex mode must leave to the control plane.
std::vector<std::string> ForbiddenFieldsIn(const Config& config);

}  // namespace morwick::config
