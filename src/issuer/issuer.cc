/*
 * Turns a token and a request into a signed certificate. Both public methods take the same path:
 * CheckAuth validates the token and the right to use the policy, the builder then makes the
 * request from the validated token, EnforceAndSign lets the policy produce a template and has it
 * signed, and Audit records the chain. A failing step returns at once, so the audit function sees
 * only certificates that were signed. The parameter path also parses the given public key or
 * generates a pair before the policy runs. Methods are const and keep request data in locals, so
 * concurrent requests meet only in the shared members.
 */
#include "issuer/issuer.h"

#include "base/format.h"
#include "issuer/errors.h"
#include "issuer/request_context.h"
#include "keys/generate.h"
#include "keys/key_config.h"
#include "log/global.h"
#include "pki/encode.h"
#include "pki/parse_key.h"

namespace morwick::issuer {
namespace {

class Issuer : public Interface {
 public:
  // The shared pointers are copied out of the options, so the enforcer and the signer stay alive
  // even if the Options object does not.
  Issuer(const Options& options, log::Logger logger,
         std::shared_ptr<const auth::Authenticator> authenticator)
      : authenticator_(std::move(authenticator)),
        policies_(options.policy_enforcer),
        signer_(options.signer),
        log_(std::move(logger)),
        log_cert_(options.log_cert) {}

  base::Result<IssueResult> IssueCertificate(const base::Context& ctx,
                                             const auth::AuthenticationToken& token,
                                             std::string_view policy_name,
                                             const RequestBuilder& build) const override {
    auto caller = CheckAuth(ctx, token, policy_name);
    if (!caller) return base::Fail(caller.error());
    // The builder must run after CheckAuth: it is given the validated token, and a rejected caller
    // never reaches it.
    const CertificateRequest request = build(*caller->token);

    policy::CSRInput input;
    input.csr_pem_bytes = request.csr_bytes;
    input.validity_period = request.validity_period;
    input.duration = request.duration;
    input.key_usages = request.key_usages;
    input.extended_key_usages = request.extended_key_usages;
    // The CRL URLs travel beside the policy input, not in it, because they are set on the finished
    // template.
    auto signed_cert = EnforceAndSign(ctx, policy_name, input, request.crl_distribution_points);
    if (!signed_cert) return base::Fail(signed_cert.error());

    // Audit reads chain_pem by reference, so it has to come before the move in the return
    // statement.
    Audit(ctx, *caller, policy_name, auditlog::kOpSignCSR, signed_cert->chain_pem);
    return IssueResult{std::move(signed_cert->bundle), std::move(signed_cert->chain_pem)};
  }

  base::Result<IssueForParamsResult> IssueCertificateForParams(
      const base::Context& ctx, const auth::AuthenticationToken& token,
      std::string_view policy_name, const ParamsRequestBuilder& build) const override {
    auto caller = CheckAuth(ctx, token, policy_name);
    if (!caller) return base::Fail(caller.error());
    const CertificateParamsRequest request = build(*caller->token);

    keys::PublicKey public_key;
    std::string private_key_pem;
    // An empty public key is what selects generation. On this branch private_key_pem is never
    // assigned and is returned empty.
    if (!request.public_key.empty()) {
      // A key type only has meaning for a key generated here, so giving both is refused instead of
      // silently ignoring one of them.
      if (!request.private_key_type.empty()) {
        return base::Fail(NewBadRequest(
            "not allowed to provide 'key type' when 'public key' is provided as well"));
      }
      auto parsed = pki::ParsePublicKeyPEM(request.public_key);
      if (!parsed) return base::Fail(NewBadRequest(parsed.error().message()));
      // A key that parses but uses another algorithm is refused here, before the policy sees it,
      // with its type name in the message.
      switch (parsed->Algorithm()) {
        case keys::PublicKeyAlgorithm::kRSA:
        case keys::PublicKeyAlgorithm::kECDSA:
        case keys::PublicKeyAlgorithm::kEd25519:
          break;
        default:
          return base::Fail(
              NewBadRequest(base::Sprintf("unsupported key type: %s", parsed->TypeName())));
      }
      public_key = *parsed;
    } else {
      auto generated = GenerateKey(request.private_key_type, policy_name);
      if (!generated) return base::Fail(generated.error());
      public_key = generated->first;
      private_key_pem = std::move(generated->second);
    }

    policy::ParametersInput input;
    input.sub_common_name = request.subject.common_name;
    input.sub_country = request.subject.country;
    input.sub_state = request.subject.state;
    input.sub_locality = request.subject.locality;
    input.sub_org = request.subject.organization;
    input.sub_org_unit = request.subject.organizational_unit;
    input.alt_dns_names = request.alt_names.dns_names;
    input.alt_ips = request.alt_names.ip_addresses;
    input.alt_emails = request.alt_names.email_addresses;
    input.alt_uris = request.alt_names.uris;
    // Only the public half goes on to the policy; the private key PEM stays in this method until
    // it is moved into the result.
    input.pub_key = public_key;
    input.validity_period = request.validity_period;
    // No CRL URLs are passed, so the default empty list applies and the template ends up without
    // any.
    auto signed_cert = EnforceAndSign(ctx, policy_name, input);
    if (!signed_cert) return base::Fail(signed_cert.error());

    // The operation follows the same emptiness test that chose between parsing and generating, so
    // the record tells whether the key was made here.
    Audit(ctx, *caller, policy_name,
          request.public_key.empty() ? auditlog::kOpGenerateAndSign : auditlog::kOpSignPublicKey,
          signed_cert->chain_pem);
    return IssueForParamsResult{std::move(signed_cert->bundle), std::move(signed_cert->chain_pem),
                                std::move(private_key_pem)};
  }

 private:
  // Authenticates the caller and checks that it may use the policy.
  base::Result<auth::Authenticated> CheckAuth(const base::Context& ctx,
                                              const auth::AuthenticationToken& token,
                                              std::string_view policy_name) const {
    // Rejections go to the logger carried by the request context; log_ serves the audit step.
    const log::Logger logger = log::FromContext(ctx);
    auto caller = authenticator_->Validate(ctx, token);
    if (!caller) {
      logger.Info("client request rejected, client failed JWT authentication check", "error",
                  caller.error());
      return base::Fail(
          NewUnauthenticated(base::Sprintf("token authentication failed: %s", caller.error())));
    }
    // The authorizer comes out of the successful validation, so authentication has to be done
    // first. The policy name is passed as a list of one element.
    auto allowed = caller->authorizer->Allowed({std::string(policy_name)});
    if (!allowed) {
      logger.Info("client request rejected, client failed authorization check", "error",
                  allowed.error());
      return base::Fail(
          NewPermissionDenied(base::Sprintf("authorization failed: %s", allowed.error())));
    }
    return caller;
  }

  // A new in-memory key of the requested configuration, or of the policy's
  // default when none is requested: its public key and its PEM.
  base::Result<std::pair<keys::PublicKey, std::string>> GenerateKey(
      const std::string& key_type, std::string_view policy_name) const {
    base::Result<keys::KeyConfig> config =
        key_type.empty() ? policies_->GetPolicyKeyAlgorithmDefaults(policy_name)
                         : keys::ParseKeyConfig(key_type);
    // A failed default lookup gets the policy name added and then falls through to the next check,
    // which wraps it again and makes it a BadRequest. The message therefore names an empty key
    // type first, then the policy, then the cause.
    if (!config && key_type.empty()) {
      config = base::Fail("while fetching the default key algorithm for the policy '%s': %s",
                          policy_name, config.error());
    }
    if (!config) {
      return base::Fail(NewBadRequest(base::Sprintf(
          "while validating the private key type '%s': %v", key_type, config.error())));
    }
    auto key = keys::GeneratePrivateKey(*config);
    if (!key) {
      return base::Fail(
          NewBadRequest(base::Sprintf("error creating private key: %s", key.error())));
    }
    // The first dereference opens the Result, the second the key it points to.
    auto pem = pki::EncodePrivateKey(**key);
    if (!pem) {
      return base::Fail(NewBadRequest(
          base::Sprintf("failed to encode private key in PEM format: %s", pem.error())));
    }
    return std::pair{(*key)->Public(), std::move(*pem)};
  }

  // Common end of both paths. A refusal by the policy becomes PermissionDenied, while a signing
  // failure gets none of the issuer's kinds and so counts as internal.
  base::Result<IssueResult> EnforceAndSign(
      const base::Context& ctx, std::string_view policy_name, const policy::Input& input,
      const std::vector<std::string>& crl_distribution_points = {}) const {
    auto tmpl = policies_->EnforcePolicy(policy_name, input);
    if (!tmpl) {
      return base::Fail(
          NewPermissionDenied(base::Sprintf("failed to apply policies: %s", tmpl.error())));
    }
    // This assignment replaces whatever list the template held, so an empty argument clears it. It
    // must stand between EnforcePolicy, which creates the template, and Sign, which consumes it.
    tmpl->crl_distribution_points = crl_distribution_points;
    auto signed_cert = signer_->Sign(ctx, *tmpl, /*internal_use=*/false);
    if (!signed_cert) return base::Fail("failed to sign certificate: %s", signed_cert.error());
    return IssueResult{std::move(signed_cert->bundle), std::move(signed_cert->pem)};
  }

  void Audit(const base::Context& ctx, const auth::Authenticated& caller,
             std::string_view policy_name, const auditlog::Op& operation,
             const std::string& chain_pem) const {
    // An identity placed in the context wins over the token's own. The pointer refers to the value
    // held for the context and is used only within this call.
    const std::string* identity = IdentityFromContext(ctx);
    log_cert_(log_, auditlog::Data{identity != nullptr ? *identity : caller.token->Identity(),
                                   std::string(policy_name), operation,
                                   auditlog::ReqInterface{ProtocolFromContext(ctx, log_)},
                                   auditlog::ReqAuthType{std::string(authenticator_->Method())},
                                   chain_pem});
  }

  std::shared_ptr<const auth::Authenticator> authenticator_;
  std::shared_ptr<const policy::PolicyEnforcer> policies_;
  std::shared_ptr<signer::Signer> signer_;
  log::Logger log_;
  // Called after each successful signing without a check, so it must be callable even when
  // auditing is off.
  auditlog::LogCert log_cert_;
};

}  // namespace

std::shared_ptr<const Interface> New(const Options& options, const log::Logger& logger,
                                     std::shared_ptr<const auth::Authenticator> authenticator) {
  return std::make_shared<const Issuer>(options, logger, std::move(authenticator));
}

}  // namespace morwick::issuer
