#include "auth/jwt_authenticator.h"

#include "auth/jose_algorithm.h"
#include "auth/jws.h"
#include "auth/strict_json.h"
#include "base/format.h"

namespace morwick::auth {

base::Status JWTAuthenticator::Start(const base::Context& ctx) {
  if (auto ok = Build(ctx); !ok) return ok;
  ready_.Notify();
  ctx.Wait();
  return base::Ok();
}

base::Status JWTAuthenticator::Ready() const {
  if (!ready_.HasBeenNotified()) return base::Fail("not ready");
  return base::Ok();
}

base::Status RegisterJWTAuthenticator(runtime::Interface& manager,
                                      std::shared_ptr<JWTAuthenticator> authenticator,
                                      std::string check_name) {
  if (auto ok = manager.Add(authenticator); !ok) return ok;
  return manager.AddReadyzCheck(
      std::move(check_name),
      [authenticator](const runtime::HttpRequest&) { return authenticator->Ready(); });
}

base::Result<std::map<std::string, nlohmann::json>> ParseTokenClaims(std::string_view token) {
  auto jws = ParseCompactJWS(token, AllAsymmetricAlgorithms());
  if (!jws) return base::Fail("malformed jwt: %w", jws.error());
  auto payload = ParseStrictJSON(jws->payload);
  if (!payload) return base::Fail("failed to parse jwt payload: %w", payload.error());
  if (!payload->is_object()) {
    return base::Fail("failed to parse jwt payload: %s", "payload is not a JSON object");
  }
  return payload->get<std::map<std::string, nlohmann::json>>();
}

}  // namespace morwick::auth
