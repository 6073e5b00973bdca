// Pieces shared by the validation files. Internal to the config module.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/field_error.h"
#include "kube/load_rest_config.h"

namespace morwick::config {

// What every check of one validation run may consult.
struct ValidationContext {
  std::set<std::string> policy_names;  // the name of every policy, empty names included
  bool dev_mode = false;
  bool talvex_mode = false;
  const kube::InClusterEnvironment* in_cluster = nullptr;
};

// The certificate-and-key files check at `path` (bootstrap.file, signer.file).
void CheckCertificateAndKeyFiles(const std::string& path, const CertificateAndKeyFiles& files,
                                 FieldErrors& errs);

// Invalid at path[i] for every name that is not a known policy name; nothing
// for an absent list.
void CheckAllowedPolicies(const std::string& path, const PolicyNames& names,
                          const ValidationContext& ctx, FieldErrors& errs);

// The request-ingress checks (controller, server, identityDocument) at `root` (".").
void CheckIngress(const std::string& root, const Config& config, const ValidationContext& ctx,
                  FieldErrors& errs);

}  // namespace morwick::config
