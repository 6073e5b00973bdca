// The REST certificate API: two JSON operations in front of the issuer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/rest_router.h"
#include "auth/token.h"
#include "base/error.h"
#include "issuer/issuer.h"
#include "log/logger.h"
#include "runtime/http.h"

namespace morwick::api::rest {

// The two operations of the API.
class ServerInterface {
 public:
  virtual ~ServerInterface() = default;
  // POST /v1/certificaterequest: the service generates the key pair.
  virtual runtime::HttpResponse CreateCertificateRequest(const runtime::HttpRequest& request) = 0;
  // POST /v1/certificatesigningrequest: the client sends a CSR.
  virtual runtime::HttpResponse CreateCertificateSigningRequest(
      const runtime::HttpRequest& request) = 0;
};

// Reads the credential of a request.
using AuthTokenFunc =
    std::function<base::Result<auth::AuthenticationToken>(const runtime::HttpRequest&)>;

// The bearer token of the "Authorization" header (TCP listeners).
base::Result<auth::AuthenticationToken> BearerToken(const runtime::HttpRequest& request);
// Always the empty token (Unix-socket listeners).
base::Result<auth::AuthenticationToken> NoToken(const runtime::HttpRequest& request);

// Thread safety: immutable after construction; requests run concurrently.
class MorwickHandler : public ServerInterface {
 public:
  MorwickHandler(std::shared_ptr<const issuer::Interface> issuer, log::Logger log,
                 AuthTokenFunc auth_token_func)
      : issuer_(std::move(issuer)),
        log_(std::move(log)),
        auth_token_func_(std::move(auth_token_func)) {}

  runtime::HttpResponse CreateCertificateRequest(const runtime::HttpRequest& request) override;
  runtime::HttpResponse CreateCertificateSigningRequest(
      const runtime::HttpRequest& request) override;

 private:
  const std::shared_ptr<const issuer::Interface> issuer_;
  const log::Logger log_;
  const AuthTokenFunc auth_token_func_;
};

// The error answer: {"error": short, "error_description": cause text}. The status is
// 401, 403 or 400 for the issuer's Unauthenticated, PermissionDenied and BadRequest
// errors (the cause itself, not something it wraps), 400 without a cause, 500 for any
// other cause. A cause that is a decoder refusal is answered as the decoder's own
// {"message": text} with its status.
runtime::HttpResponse CreateErrorResponse(std::string_view error,
                                          const std::optional<base::Error>& cause);

// Routes POST `base_url`/v1/certificaterequest and /v1/certificatesigningrequest to
// `server`. Other paths answer 404 {"message": "Not Found"}, other methods on these
// paths 405 {"message": "Method Not Allowed"}.
runtime::HttpHandler RegisterHandlersWithBaseURL(std::shared_ptr<ServerInterface> server,
                                                 const std::string& base_url);

}  // namespace morwick::api::rest
