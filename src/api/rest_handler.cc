/*
 * Answers the two certificate operations by running the same steps in the same order: get the
 * credential, decode the JSON body, check the required fields, call the issuer and turn its result
 * into JSON. The first step that fails ends the request through CreateErrorResponse, which picks
 * the status from the kind of the error. The token is passed on to the issuer as read, so no
 * decision about the caller's rights is made here. RegisterHandlersWithBaseURL puts both
 * operations behind a path router.
 */
#include "api/rest_handler.h"

#include <openssl/crypto.h>

#include <chrono>

#include "api/json_body.h"
#include "api/request_metrics.h"
#include "api/rest_body.h"
#include "auth/bearer.h"
#include "issuer/errors.h"

namespace morwick::api::rest {
namespace {

// Adapts the request headers to the interface the auth code reads from. It keeps only a reference,
// so it must not outlive the request.
class HeaderReader : public auth::HeaderAccessor {
 public:
  explicit HeaderReader(const runtime::HttpHeaders& headers) : headers_(headers) {}
  std::optional<std::string_view> First(std::string_view name) const override {
    return headers_.Get(name);
  }

 private:
  const runtime::HttpHeaders& headers_;
};

std::string_view ContentType(const runtime::HttpRequest& request) {
  return request.headers.Get("Content-Type").value_or("");
}

// Runs the issuer call, timing it into the REST metrics under `method`.
template <class Call>
auto Measured(std::string_view method, Call call) {
  const auto start = std::chrono::steady_clock::now();
  auto result = call();
  // Failed issuer calls are recorded too, with has_value() as the success flag. Requests refused
  // before the issuer call never get here and leave no entry.
  RESTMetrics().Record(method, method, result.has_value(),
                       std::chrono::steady_clock::now() - start);
  return result;
}

}  // namespace

base::Result<auth::AuthenticationToken> BearerToken(const runtime::HttpRequest& request) {
  return auth::GetAuthTokenFromHTTPRequest(HeaderReader(request.headers));
}

base::Result<auth::AuthenticationToken> NoToken(const runtime::HttpRequest&) {
  return auth::AuthenticationToken();
}

runtime::HttpResponse CreateErrorResponse(std::string_view error,
                                          const std::optional<base::Error>& cause) {
  if (!cause) return JSONResponse(400, {{"error", error}});
  // Tested before the issuer kinds because a decoder refusal brings its own status and body: a 415
  // refusal is answered as 415 with its message, and `error` is dropped.
  if (const HTTPError* http = cause->OwnKind<HTTPError>()) {
    return MessageResponse(http->status, http->message);
  }
  int status = 500;
  if (cause->OwnKind<issuer::Unauthenticated>() != nullptr) {
    status = 401;
  } else if (cause->OwnKind<issuer::PermissionDenied>() != nullptr) {
    status = 403;
  } else if (cause->OwnKind<issuer::BadRequest>() != nullptr) {
    status = 400;
  }
  return JSONResponse(status, {{"error", error}, {"error_description", cause->message()}});
}

runtime::HttpResponse MorwickHandler::CreateCertificateRequest(
    const runtime::HttpRequest& request) {
  auto token = auth_token_func_(request);
  if (!token) {
    // Whatever error the token reader gave, only its text is kept and wrapped anew as
    // Unauthenticated, so the answer is 401 and not 500.
    return CreateErrorResponse("failed to get token from request",
                               issuer::NewUnauthenticated(token.error().message()));
  }
  auto body = DecodeCertificateRequest(ContentType(request), request.body);
  if (!body) return CreateErrorResponse("failed to decode request", body.error());
  if (body->policy_name.empty())
    return CreateErrorResponse("no policy name specified", std::nullopt);

  const issuer::CertificateParamsRequest& params = body->params;
  // The callback ignores the authenticated token and returns a copy of the decoded parameters, so
  // the request reaches the issuer the same whoever the caller is.
  auto issued = Measured("CertificateRequest", [&] {
    return issuer_->IssueCertificateForParams(
        request.context, *token, body->policy_name,
        [&params](const auth::AuthenticatedToken&) { return params; });
  });
  if (!issued) return CreateErrorResponse("failed to issue certificate", issued.error());
  runtime::HttpResponse response = JSONResponse(
      200, {{"certificateChain", issued->chain_pem}, {"privateKey", issued->private_key_pem}});
  // Has to come after JSONResponse, which copies the key into the body; wiping first would send
  // the client zero bytes in place of its key.
  OPENSSL_cleanse(issued->private_key_pem.data(), issued->private_key_pem.size());
  return response;
}

runtime::HttpResponse MorwickHandler::CreateCertificateSigningRequest(
    const runtime::HttpRequest& request) {
  auto token = auth_token_func_(request);
  if (!token) {
    return CreateErrorResponse("failed to get token from request",
                               issuer::NewUnauthenticated(token.error().message()));
  }
  auto body = DecodeCertificateSigningRequest(ContentType(request), request.body);
  if (!body) return CreateErrorResponse("failed to decode request", body.error());
  if (body->policy_name.empty())
    return CreateErrorResponse("no policy name specified", std::nullopt);
  if (body->request.empty()) {
    return CreateErrorResponse("no certificate signing request specified", std::nullopt);
  }

  issuer::CertificateRequest csr;
  // The PEM text goes on as the decoder returned it; apart from the emptiness check above, nothing
  // here looks into it.
  csr.csr_bytes = body->request;
  csr.validity_period = body->validity_period;
  auto issued = Measured("CertificateSigningRequest", [&] {
    return issuer_->IssueCertificate(request.context, *token, body->policy_name,
                                     [&csr](const auth::AuthenticatedToken&) { return csr; });
  });
  if (!issued) return CreateErrorResponse("failed to issue certificate", issued.error());
  return JSONResponse(200, {{"certificateChain", issued->chain_pem}});
}

runtime::HttpHandler RegisterHandlersWithBaseURL(std::shared_ptr<ServerInterface> server,
                                                 const std::string& base_url) {
  std::map<std::string, Route> routes;
  // Each route holds its own shared_ptr, so the server lives as long as the router does. With an
  // empty base_url the path is exactly /v1/certificaterequest.
  routes[base_url + "/v1/certificaterequest"] = {"POST", [server](const runtime::HttpRequest& r) {
                                                   return server->CreateCertificateRequest(r);
                                                 }};
  routes[base_url + "/v1/certificatesigningrequest"] = {
      "POST", [server](const runtime::HttpRequest& r) {
        return server->CreateCertificateSigningRequest(r);
      }};
  return JSONRouter(std::move(routes));
}

}  // namespace morwick::api::rest
