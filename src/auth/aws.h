// The AWS instance-identity authenticator: EC2 instance identity documents signed
// with the RSA-2048 key of their region.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/authenticator.h"
#include "auth/aws_certificates.h"
#include "config/config.h"

namespace morwick::auth {

// Thread safety: immutable; safe for concurrent use.
class Aws final : public Authenticator {
 public:
  // `config` gives the allowed policies, account ids (`accountIds`) and regions; in
  // development mode the account and region rules are skipped (the signature is still
  // verified). `certificates` is the regional table.
  Aws(const config::AwsCloudProvider& config, bool dev_mode,
      std::shared_ptr<const AwsCertificates> certificates = AwsCertificates::Builtin());

  // `token` is the PEM form of the PKCS#7 signature. Errors, in order of the checks:
  // those of ReadAwsSignature; "signature does not contain instance identity
  // document"; "failed to unmarshal EC2 instance identity document"; "<name>
  // attribute missing in EC2 instance identity document" for accountId, region and
  // instanceId; "client request rejected: unsupported region: <region>"; "client
  // request rejected: failed verifying EC2 instance identity document signature for
  // region <region>"; "not allowed to issue certificate for AWS instance identity
  // document with accountId <id>" (an empty account list refuses every account) and
  // "... with region <region>" (an empty region list allows every region).
  // The identity is an AwsParsedToken.
  base::Result<Authenticated> Validate(const base::Context& ctx,
                                       const AuthenticationToken& token) const override;
  std::string_view Method() const override { return kMethodIID; }

 private:
  const std::shared_ptr<const Authorizer> authorizer_;
  const std::vector<std::string> allowed_account_ids_;
  const std::vector<std::string> allowed_regions_;
  const bool dev_mode_;
  const std::shared_ptr<const AwsCertificates> certificates_;
};

}  // namespace morwick::auth
