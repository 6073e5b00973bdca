// What the Azure and Google instance-identity authenticators share: a JWT checked
// against the cloud's published JWK Set, fetched when they start.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/jwt_authenticator.h"
#include "runtime/http_client.h"

namespace morwick::auth {

// Where a cloud's key set comes from.
struct CloudKeySetOptions {
  // The JWK Set URL (https only); the cloud's published one when empty.
  std::string jwks_url;
  // The client that fetches it; a client over the system trust store when null.
  std::shared_ptr<runtime::HttpRoundTripper> client;
};

// Not ready until Start has fetched the key set; the validator then checks the
// signature (any asymmetric algorithm) and the time claims, and neither audience,
// issuer nor subject: possession of a token the cloud signed is the proof.
// Thread safety: as JWTAuthenticator.
class CloudTokenAuthenticator : public JWTAuthenticator {
 public:
  std::string_view Method() const final { return kMethodIID; }

 protected:
  // REQUIRES: `options.client` is set.
  explicit CloudTokenAuthenticator(CloudKeySetOptions options) : options_(std::move(options)) {}

  // "not ready" before Start; the validator's error unchanged; then TokenClaims's.
  base::Result<std::map<std::string, nlohmann::json>> VerifiedClaims(
      const base::Context& ctx, const AuthenticationToken& token) const;

 private:
  // Fetches the key set (its errors end Start).
  base::Status Build(const base::Context& ctx) final;

  const CloudKeySetOptions options_;
  // Written by Build before readiness is raised.
  std::shared_ptr<const Validator> validator_;
};

// `options` with the default URL and client filled in; errors of DefaultHttpClient.
base::Result<CloudKeySetOptions> CompleteKeySetOptions(CloudKeySetOptions options,
                                                       std::string_view default_url);

// The text of claim `name` of `claims`: empty when absent or null; another JSON type
// is "failed to parse jwt payload: %w".
base::Result<std::string> StringClaim(const nlohmann::json& claims, std::string_view name);

}  // namespace morwick::auth
