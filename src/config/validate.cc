/*
 * Checks a whole configuration and folds the field errors into one status. Validate first fills a
 * context with the policy names and bootstrap mode, which must be complete before the ingress
 * checks read it. The sections then append to one list in the order bootstrap, signer, ingress,
 * policies, so one run reports problems from several sections.
 */
#include "config/validate.h"

#include "config/validate_internal.h"

namespace morwick::config {
namespace {

void CheckSigner(const std::string& root, const std::optional<Signer>& signer, FieldErrors& errs) {
  int members = 0;
  if (signer) {
    if (signer->file) CheckCertificateAndKeyFiles(Child(root, "file"), *signer->file, errs);
    // False counts as not set: `inMemory: false` with a file gives 0 + 1 = 1 and passes. An absent
    // signer stays at 0 and is refused.
    members = (signer->in_memory == true) + signer->file.has_value();
  }
  if (members != 1) errs.push_back(Forbidden(root, "must supply exactly one of: inMemory, file"));
}

}  // namespace

void CheckAllowedPolicies(const std::string& path, const PolicyNames& names,
                          const ValidationContext& ctx, FieldErrors& errs) {
  if (!names) return;
  for (size_t i = 0; i < names->size(); ++i) {
    if (!ctx.policy_names.contains((*names)[i])) {
      errs.push_back(Invalid(Index(path, i), BadValue::Text((*names)[i]),
                             "policy name not found in list of policies"));
    }
  }
}

base::Status Validate(const Config& config, const kube::InClusterEnvironment& in_cluster) {
  ValidationContext ctx;
  for (const Policy& p : config.policies) ctx.policy_names.insert(p.name);
  ctx.dev_mode = config.bootstrap.Mode() == "dev";
  ctx.talvex_mode = config.bootstrap.Mode() == "talvex";
  ctx.in_cluster = &in_cluster;

  FieldErrors errs = ValidateBootstrap("bootstrap", config.bootstrap);
  CheckSigner("signer", config.signer, errs);
  CheckIngress(".", config, ctx, errs);
  FieldErrors policy_errs =
      ValidatePolicies("policies", config.policies, ctx.dev_mode, ctx.talvex_mode);
  errs.insert(errs.end(), policy_errs.begin(), policy_errs.end());
  return ToAggregate(errs);
}

}  // namespace morwick::config
