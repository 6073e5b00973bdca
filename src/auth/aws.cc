/*
 * Authenticates an EC2 instance from its signed identity document. Validate extracts the document
 * from the PKCS#7 signature, decodes three fields, uses the region to pick certificates, and
 * verifies the signature with them. Only then are the account and region compared with the
 * configured lists. Each step returns at its first failure, and success pairs the authorizer built
 * in the constructor with a token holding the decoded fields.
 */
#include "auth/aws.h"

#include <algorithm>

#include "auth/aws_signature.h"
#include "base/format.h"
#include "base/strict_json.h"

namespace morwick::auth {
namespace {

struct AwsIdentityDocument {
  std::string instance_id;
  std::string account_id;
  std::string region;
};

// The keys read from the signed JSON; absent and null members are empty, members of
// another type make the document invalid.
std::optional<AwsIdentityDocument> DecodeIdentityDocument(std::string_view content) {
  auto json = base::ParseStrictJSON(content);
  if (!json) return std::nullopt;
  AwsIdentityDocument document;
  // A JSON null counts as a document with no members, so Validate reports a missing accountId
  // rather than an unmarshal failure.
  if (json->is_null()) return document;
  if (!json->is_object()) return std::nullopt;
  for (auto [key, field] :
       {std::pair{"instanceId", &document.instance_id},
        std::pair{"accountId", &document.account_id}, std::pair{"region", &document.region}}) {
    auto it = json->find(key);
    // Leaving the field empty defers the decision to Validate, which refuses each empty field with
    // an error naming the attribute.
    if (it == json->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return document;
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Aws::Aws(const config::AwsCloudProvider& config, bool dev_mode,
         std::shared_ptr<const AwsCertificates> certificates)
    : authorizer_(std::make_shared<const Authorizer>(NewAuthorizer(config.allowed_policies))),
      allowed_account_ids_(config.account_ids),
      allowed_regions_(config.regions),
      dev_mode_(dev_mode),
      certificates_(std::move(certificates)) {}

base::Result<Authenticated> Aws::Validate(const base::Context&,
                                          const AuthenticationToken& token) const {
  auto signed_document = ReadAwsSignature(token);
  if (!signed_document) return base::Fail(signed_document.error());
  if (signed_document->content.empty()) {
    return base::Fail("signature does not contain instance identity document");
  }
  std::optional<AwsIdentityDocument> document = DecodeIdentityDocument(signed_document->content);
  if (!document) return base::Fail("failed to unmarshal EC2 instance identity document");
  if (document->account_id.empty()) {
    return base::Fail("accountId attribute missing in EC2 instance identity document");
  }
  if (document->region.empty()) {
    return base::Fail("region attribute missing in EC2 instance identity document");
  }
  if (document->instance_id.empty()) {
    return base::Fail("instanceId attribute missing in EC2 instance identity document");
  }
  // The region is still unverified here and serves only to choose certificates. A document naming
  // another region is checked against that region's certificates and fails unless its signature
  // verifies with one of them. The reference points into the table that certificates_ keeps alive.
  const std::vector<pki::Certificate>& certificates =
      certificates_->GetAwsPublicKeyForRegion(document->region);
  if (certificates.empty()) {
    return base::Fail("client request rejected: unsupported region: %s", document->region);
  }
  if (!VerifyAwsSignature(*signed_document->signature, certificates)) {
    return base::Fail(
        "client request rejected: failed verifying EC2 instance identity document signature "
        "for region %s",
        document->region);
  }
  // These rules rely on fields that the signature check above has confirmed, so they must stay
  // after it.
  if (!dev_mode_) {
    if (!Contains(allowed_account_ids_, document->account_id)) {
      return base::Fail(
          "not allowed to issue certificate for AWS instance identity document with accountId %s",
          document->account_id);
    }
    // With allowed regions {"eu-west-1"}, a document from "us-east-1" is refused; with an empty
    // list the lookup is skipped.
    if (!allowed_regions_.empty() && !Contains(allowed_regions_, document->region)) {
      return base::Fail(
          "not allowed to issue certificate for AWS instance identity document with region %s",
          document->region);
    }
  }
  return Authenticated{
      authorizer_, std::make_shared<const AwsParsedToken>(document->account_id, document->region,
                                                          document->instance_id)};
}

}  // namespace morwick::auth
