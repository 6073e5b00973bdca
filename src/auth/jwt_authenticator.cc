/*
 * Holds the start-up and readiness logic that the JWT authenticators share. Start runs the
 * subclass's Build, which fills in the validator and the watched key sets, and raises ready_ only
 * after that succeeds. Readiness later walks those same key sets for fetch failures. TokenClaims
 * is separate from this state: a subclass's Validate calls it once its validator has accepted the
 * token.
 */
#include "auth/jwt_authenticator.h"

#include "auth/jose_algorithm.h"
#include "auth/jws.h"
#include "base/format.h"

namespace morwick::auth {

base::Status JWTAuthenticator::Start(const base::Context& ctx) {
  if (auto ok = Build(ctx); !ok) return ok;
  // Must come after Build: key_sets_ and the subclass's validator are written without a lock, and
  // ready_ alone keeps readers away until they are complete.
  ready_.Notify();
  ctx.Wait();
  return base::Ok();
}

base::Status JWTAuthenticator::Ready() const {
  if (!ready_.HasBeenNotified()) return base::Fail("not ready");
  return base::Ok();
}

base::Status JWTAuthenticator::Readiness() const {
  if (auto ok = Ready(); !ok) return ok;
  std::vector<base::Error> failures;
  for (const auto& key_set : key_sets_) {
    if (auto ok = key_set->LastFetch(); !ok) failures.push_back(ok.error());
  }
  if (failures.empty()) return base::Ok();
  const base::Error joined = base::Join(failures, "; ");
  return std::unexpected(base::Error::WithKind(joined.message(), runtime::Degraded{}, {joined}));
}

void JWTAuthenticator::WatchKeySet(std::shared_ptr<const KeySet> key_set) {
  key_sets_.push_back(std::move(key_set));
}

base::Status RegisterJWTAuthenticator(runtime::Interface& manager,
                                      std::shared_ptr<JWTAuthenticator> authenticator,
                                      std::string check_name) {
  if (auto ok = manager.Add(authenticator); !ok) return ok;
  // The lambda holds its own shared_ptr, so the authenticator lives at least as long as the check.
  return manager.AddReadyzCheck(
      std::move(check_name),
      [authenticator](const runtime::HttpRequest&) { return authenticator->Readiness(); });
}

base::Result<std::map<std::string, nlohmann::json>> TokenClaims(DecodedJWT&& token) {
  if (!token.jws) return base::Fail("malformed jwt: %w", token.jws.error());
  if (auto ok = CheckJWSAlgorithm(*token.jws, AllAsymmetricAlgorithms()); !ok) {
    return base::Fail("malformed jwt: %w", ok.error());
  }
  if (!token.claims) return base::Fail("failed to parse jwt payload: %w", token.claims.error());
  std::map<std::string, nlohmann::json> claims;
  // The map keys are const, so names are copied while the values are moved out.
  for (auto& [name, value] : token.claims->get_ref<nlohmann::json::object_t&>()) {
    claims.emplace(name, std::move(value));
  }
  return claims;
}

}  // namespace morwick::auth
