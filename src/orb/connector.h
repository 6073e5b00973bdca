// The ORB connector of the certificate-service client library: the calls of the ORB
// platform's certificate API on Morwick's path (token verification, zone read, reset,
// request, retrieval).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "log/logger.h"
#include "orb/connector_wire.h"
#include "orb/zone.h"
#include "transport/http_client.h"

namespace morwick::orb {

// The credentials of Authenticate; Morwick uses the access token.
struct AuthenticationRecord {
  std::string user;
  std::string password;
  std::string refresh_token;
  std::string client_id;
  std::string access_token;
};

struct CustomField {
  enum class Type { kPlain, kOrigin };
  Type type = Type::kPlain;
  std::string name;
  std::string value;
};

// A certificate request as the library carries it: the zone-checked fields, the CSR
// and what the calls add to it.
struct CertificateRequestRecord {
  ZoneRequest fields;
  std::string csr_pem;
  std::string csr_origin;  // "file": a CSR supplied by the caller
  std::string friendly_name;
  std::string ca_dn;
  std::vector<CustomField> custom_fields;
  std::optional<base::Duration> validity;
  std::string issuer_hint;   // "ALL_ISSUERS"
  std::string chain_option;  // "root-last" or "root-first"
  std::string pickup_id;
  base::Duration timeout{};  // retrieval waiting; zero: answer at once
};

// The issued certificate (PEM) and its chain (PEM blocks in the platform's order).
struct PEMCollection {
  std::string certificate;
  std::vector<std::string> chain;
};

// The error kind of a retrieval that is not yet issued.
struct RetrievePendingError {
  std::string pickup_id;
  std::string status;
};

// The default origin of requests that name none.
inline constexpr std::string_view kDefaultOrigin = "Morwick ORB Connector";
// The user agent of a new connector.
inline constexpr std::string_view kDefaultUserAgent = "rokam/v5";

// Thread safety: a value; copies are independent. One copy must not be used by two
// tasks at once (the authenticated client gives every operation its own copy).
class ORBConnector {
 public:
  // Normalises `base_url` (a trailing "/" ensured, a final "qorsdk/" cut off); it must
  // then be an https transport::URL of the form ^https://[a-z\d]+[-a-z\d.]+[a-z\d][:\d]*/$.
  // Error: "%w: failed to normalize transport::URL: %v" with ErrUserData.
  static base::Result<ORBConnector> NewConnector(std::string_view base_url, std::string zone,
                                                 bool verbose, std::optional<std::string> trust_pem,
                                                 log::Logger logger = log::Logger());

  void SetHTTPClient(std::shared_ptr<transport::HttpClient> client) { client_ = std::move(client); }
  void SetZone(std::string zone) { zone_ = std::move(zone); }
  void SetUserAgent(std::string user_agent) { user_agent_ = std::move(user_agent); }
  const std::string& BaseURL() const { return base_url_; }
  const std::string& Zone() const { return zone_; }
  const std::optional<ORBIdentity>& Identity() const { return identity_; }

  // Stores the access token and, when an HTTP client is set, checks it with the
  // identity call. Errors are "%w: %s" with ErrAuth first.
  base::Status Authenticate(const base::Context& ctx, const AuthenticationRecord* auth);

  // The zone's request defaults and policy. Errors: "empty zone", ErrZoneNotFound,
  // "Invalid status: %s Server response: %s".
  base::Result<ZoneConfiguration> ReadZoneConfiguration(const base::Context& ctx);

  // Resets the certificate object of the request in the zone. A certificate that does
  // not need a reset is success; a missing one is ErrCertNotFound.
  base::Status ResetCertificate(const base::Context& ctx, const CertificateRequestRecord& request,
                                bool restart);

  // Submits the request's CSR; returns the pickup identifier (the certificate DN).
  base::Result<std::string> RequestCertificate(const base::Context& ctx,
                                               const CertificateRequestRecord& request);

  // Collects the certificate named by `request.pickup_id`. Not yet issued with a zero
  // time-out: an error of kind RetrievePendingError.
  base::Result<PEMCollection> RetrieveCertificate(const base::Context& ctx,
                                                  const CertificateRequestRecord& request);

  bool SupportSynchronousRequestCertificate() const { return false; }

  // The zone's policy DN: a zone starting with "\QOR\Policy" as is; otherwise
  // "\QOR\Policy" followed by the zone with a leading backslash.
  static std::string PolicyDN(std::string_view zone);

 private:
  struct Answer {
    int status = 0;
    std::string status_text;  // "400 Bad Request"
    std::string body;
  };
  base::Result<Answer> Send(const base::Context& ctx, std::string_view method,
                            std::string_view path, const std::optional<std::string>& body);
  transport::HttpClient& Client();

  std::string base_url_;
  std::string api_key_;
  std::string access_token_;
  bool verbose_ = false;
  std::optional<ORBIdentity> identity_;
  std::optional<std::string> trust_pem_;
  std::string zone_;
  std::shared_ptr<transport::HttpClient> client_;
  std::string user_agent_ = std::string(kDefaultUserAgent);
  log::Logger log_;
};

// The PEM blocks of `pem` that are certificates, in order.
std::vector<std::string> CertificateBlocks(std::string_view pem);

}  // namespace morwick::orb
