// The instance-identity REST API: one JSON operation per cloud in front of that
// cloud's issuer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/iid_body.h"
#include "issuer/issuer.h"
#include "runtime/http.h"

namespace morwick::api::iid {

// The three operations of the API.
class ServerInterface {
 public:
  virtual ~ServerInterface() = default;
  // POST /v1/iidcertificaterequest/aws
  virtual runtime::HttpResponse CreateAwsIidCertificateRequest(
      const runtime::HttpRequest& request) = 0;
  // POST /v1/iidcertificaterequest/azure
  virtual runtime::HttpResponse CreateAzureIidCertificateRequest(
      const runtime::HttpRequest& request) = 0;
  // POST /v1/iidcertificaterequest/google
  virtual runtime::HttpResponse CreateGoogleIidCertificateRequest(
      const runtime::HttpRequest& request) = 0;
};

// Each operation: 400 "method not enabled by configuration" when its cloud is not
// configured (before the body is read); the decoder's refusal; 400 "no policy name
// specified"; 400 "no <document key> specified"; then the issuer, with a generated key
// of the requested type and validity and a subject whose only attribute is the common
// name: the instance id (AWS, Google) or object id (Azure) of the verified identity.
// Issuer errors answer "failed to issue certificate" with the status of their kind;
// success answers the chain and the private key. Requests that reach the issuer are
// counted in the metrics.
// Thread safety: immutable after construction; requests run concurrently.
class IidHandler : public ServerInterface {
 public:
  // Each cloud's issuer, built with its authenticator; null when the cloud is not
  // configured.
  IidHandler(std::shared_ptr<const issuer::Interface> aws,
             std::shared_ptr<const issuer::Interface> google,
             std::shared_ptr<const issuer::Interface> azure)
      : aws_(std::move(aws)), google_(std::move(google)), azure_(std::move(azure)) {}

  runtime::HttpResponse CreateAwsIidCertificateRequest(
      const runtime::HttpRequest& request) override;
  runtime::HttpResponse CreateAzureIidCertificateRequest(
      const runtime::HttpRequest& request) override;
  runtime::HttpResponse CreateGoogleIidCertificateRequest(
      const runtime::HttpRequest& request) override;

 private:
  const std::shared_ptr<const issuer::Interface> aws_;
  const std::shared_ptr<const issuer::Interface> google_;
  const std::shared_ptr<const issuer::Interface> azure_;
};

// Routes POST `base_url`/v1/iidcertificaterequest/{aws,azure,google} to `server`;
// other paths and methods are answered as by the REST API's router.
runtime::HttpHandler RegisterHandlersWithBaseURL(std::shared_ptr<ServerInterface> server,
                                                 const std::string& base_url);

}  // namespace morwick::api::iid
