/*
 * Serves the instance-identity endpoints, where a cloud machine trades its identity document for a
 * certificate and private key. The router picks a ServerInterface method by path, and the
 * IidHandler methods all lead to one Create, each with its own cloud and issuer. Create decodes
 * and checks the body, then passes the document to the issuer as the credential. The common name
 * is taken from the token the issuer hands back to the callback, not from the body.
 */
#include "api/iid_handler.h"

#include <openssl/crypto.h>

#include <chrono>

#include "api/request_metrics.h"
#include "api/rest_body.h"
#include "api/rest_handler.h"
#include "api/rest_router.h"

namespace morwick::api::iid {
namespace {

// The machine's identity in the verified token: the instance id of AWS and Google, the
// object id of Azure.
std::string CommonName(Cloud cloud, const auth::AuthenticatedToken& token) {
  // Stays empty when the token is not of the type that belongs to the cloud, because a failed
  // pointer dynamic_cast yields null instead of throwing.
  std::string name;
  if (cloud == Cloud::kAws) {
    if (const auto* aws = dynamic_cast<const auth::AwsParsedToken*>(&token))
      name = aws->instance_id;
  } else if (cloud == Cloud::kGoogle) {
    if (const auto* google = dynamic_cast<const auth::GoogleParsedToken*>(&token)) {
      name = google->instance_id;
    }
  } else if (const auto* azure = dynamic_cast<const auth::AzureParsedToken*>(&token)) {
    name = azure->object_id;
  }
  return rest::UnlessBlank(std::move(name));
}

runtime::HttpResponse Create(Cloud cloud, const std::shared_ptr<const issuer::Interface>& issuer,
                             const runtime::HttpRequest& request) {
  // A cloud without an issuer is disabled. This comes before decoding, so even a malformed body
  // gets this answer.
  if (!issuer)
    return rest::CreateErrorResponse("method not enabled by configuration", std::nullopt);
  auto body = DecodeIidCertificateRequest(cloud, request.headers.Get("Content-Type").value_or(""),
                                          request.body);
  if (!body) return rest::CreateErrorResponse("failed to decode request", body.error());
  // The policy name is checked first, so a body lacking both members is answered with this message
  // and not the one about the document.
  if (body->policy_name.empty()) {
    return rest::CreateErrorResponse("no policy name specified", std::nullopt);
  }
  if (body->document.empty()) {
    return rest::CreateErrorResponse("no " + std::string(DocumentKey(cloud)) + " specified",
                                     std::nullopt);
  }
  // The timer covers the issuer call alone; requests refused above are not recorded. A steady
  // clock keeps wall-clock changes out of the duration.
  const auto start = std::chrono::steady_clock::now();
  auto issued =
      issuer->IssueCertificateForParams(request.context, body->document, body->policy_name,
                                        [cloud, &body](const auth::AuthenticatedToken& token) {
                                          // Runs inside the issuer call, once there is a token to
                                          // take the name from. It reads body by reference, so
                                          // body must stay alive and unwiped until that call
                                          // returns.
                                          issuer::CertificateParamsRequest params;
                                          params.private_key_type = body->key_type;
                                          params.validity_period = body->validity_period;
                                          params.subject.common_name = CommonName(cloud, token);
                                          return params;
                                        });
  // Recorded before the error check, so failures count as well as successes.
  IIDRESTMetrics().Record(MethodName(cloud), MethodName(cloud), issued.has_value(),
                          std::chrono::steady_clock::now() - start);
  // Wipes the decoded document, a credential, on both the success and the failure path. It has to
  // follow the issuer call, which still reads it.
  OPENSSL_cleanse(body->document.data(), body->document.size());
  if (!issued) return rest::CreateErrorResponse("failed to issue certificate", issued.error());
  runtime::HttpResponse response = rest::JSONResponse(
      200, {{"certificateChain", issued->chain_pem}, {"privateKey", issued->private_key_pem}});
  // The response has been built from the key by now; wiping sooner would put zeros into it.
  OPENSSL_cleanse(issued->private_key_pem.data(), issued->private_key_pem.size());
  return response;
}

}  // namespace

runtime::HttpResponse IidHandler::CreateAwsIidCertificateRequest(
    const runtime::HttpRequest& request) {
  return Create(Cloud::kAws, aws_, request);
}

runtime::HttpResponse IidHandler::CreateAzureIidCertificateRequest(
    const runtime::HttpRequest& request) {
  return Create(Cloud::kAzure, azure_, request);
}

runtime::HttpResponse IidHandler::CreateGoogleIidCertificateRequest(
    const runtime::HttpRequest& request) {
  return Create(Cloud::kGoogle, google_, request);
}

runtime::HttpHandler RegisterHandlersWithBaseURL(std::shared_ptr<ServerInterface> server,
                                                 const std::string& base_url) {
  // The base URL is prepended as is: "/api" gives "/api/v1/iidcertificaterequest/aws", and a
  // trailing slash in it would be doubled.
  const std::string prefix = base_url + "/v1/iidcertificaterequest/";
  std::map<std::string, rest::Route> routes;
  // Each route's lambda holds its own shared_ptr, so the server lives as long as the routes do.
  routes[prefix + "aws"] = {"POST", [server](const runtime::HttpRequest& r) {
                              return server->CreateAwsIidCertificateRequest(r);
                            }};
  routes[prefix + "azure"] = {"POST", [server](const runtime::HttpRequest& r) {
                                return server->CreateAzureIidCertificateRequest(r);
                              }};
  routes[prefix + "google"] = {"POST", [server](const runtime::HttpRequest& r) {
                                 return server->CreateGoogleIidCertificateRequest(r);
                               }};
  return rest::JSONRouter(std::move(routes));
}

}  // namespace morwick::api::iid
