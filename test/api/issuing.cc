/*
 * Supplies the issuing side that the API server tests plug into their options. The constructor
 * makes the signer, and new_issuer joins it with an enforcer over two fixed policies and an audit
 * callback into a factory for issuers. Each issuer made by that factory reports to the same list,
 * which interfaces() reads under the same mutex. The callback holds a pointer to the Issuing
 * object, so that object must outlive the issuers.
 */
#include "api/issuing.h"

#include "api/fixture.h"
#include "issuer/issuer.h"
#include "policy/enforcer.h"

namespace morwick::api::testing {
namespace {

class GoodToken : public auth::AuthenticatedToken {
 public:
  std::string Identity() const override { return "jwt://good"; }
};

config::Property Prop(std::string type, int64_t max = 1) {
  return config::Property{std::move(type), {}, {}, 0, max};
}

std::vector<config::Policy> Policies() {
  config::Policy web;
  web.name = "web";
  web.validity_period = "P30D";
  web.key_usages = {"digitalSignature", "keyEncipherment"};
  web.extended_key_usages = {"SERVER_AUTH", "CLIENT_AUTH"};
  web.key_algorithm = config::KeyAlgorithm{{"EC_P256", "RSA_2048", "EC_ED25519"}, "EC_P256"};
  web.subject = config::SubjectAttributes{};
  // Spelled out because Prop leaves the member that holds "svc-default" empty.
  web.subject->common_name = config::Property{"OPTIONAL", {}, {"svc-default"}, 0, 1};
  web.subject->country = Prop("OPTIONAL");
  web.subject->organization = Prop("OPTIONAL");
  // Allows up to 10 units; the REST test sends two, which the default maximum of 1 would not
  // cover.
  web.subject->organizational_unit = Prop("OPTIONAL", 10);
  web.subject->locality = Prop("OPTIONAL");
  web.subject->state_or_province = Prop("OPTIONAL");
  web.sans = config::Sans{};
  web.sans->dns_names = Prop("OPTIONAL", 10);
  web.sans->ip_addresses = Prop("OPTIONAL", 10);
  web.sans->rfc822_names = Prop("OPTIONAL", 10);
  web.sans->uniform_resource_identifiers = Prop("OPTIONAL", 10);
  // Copied after web is complete, so the two differ only in name and a refusal of "locked" comes
  // from the caller's allowed policies.
  config::Policy locked = web;
  locked.name = "locked";
  return {web, locked};
}

}  // namespace

base::Result<auth::Authenticated> TokenAuthenticator::Validate(
    const base::Context&, const auth::AuthenticationToken& token) const {
  if (token != "good-token") return base::Fail("invalid token");
  auto authorizer = std::make_shared<auth::Authorizer>();
  // Lists what is allowed, so a further policy stays refused until it is added here.
  authorizer->allowed_policies = auth::Set::Of({"web"});
  return auth::Authenticated{authorizer, std::make_shared<GoodToken>()};
}

Issuing::Issuing() : signer(NewSigner()) {}

NewIssuerFunc Issuing::new_issuer() {
  auto enforcer = policy::NewEnforcer(log::Logger(), Policies()).value();
  enforcer_ = enforcer;
  issuer::Options options{enforcer, signer,
                          [this](const log::Logger&, const issuer::auditlog::Data& d) {
                            std::lock_guard lock(mu_);
                            interfaces_.push_back(d.req_interface.value);
                          }};
  // The factory keeps its own copy of the options, including the shared enforcer and signer.
  return [options](const log::Logger& logger, std::shared_ptr<const auth::Authenticator> a) {
    return issuer::New(options, logger, std::move(a));
  };
}

std::vector<std::string> Issuing::interfaces() {
  std::lock_guard lock(mu_);
  return interfaces_;
}

}  // namespace morwick::api::testing
