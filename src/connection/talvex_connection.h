// Authenticated clients of the maker's platforms, built from connection details: the
// ORB operations (object lookup by DN, credential retrieval, certificate request and
// retrieval, zone reads) with the platform's result codes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "connection/secret_source.h"
#include "log/logger.h"
#include "orb/result_codes.h"
#include "orb/zone.h"
#include "pki/certificate.h"
#include "transport/talvex_clients.h"

namespace morwick::connection {

struct ORBConnectionDetails {
  std::string url;
  std::string access_token;
};
struct NEBConnectionDetails {
  std::string url;
  std::string api_key;
  std::string access_token;
};
struct MorwickConnectionDetails {
  std::string url;
  std::string access_token;
};

// Exactly one variant is meant to be present; it names the backend ("ORB", "NEB",
// "Morwick"). Thread safety: plain value.
struct TalvexConnectionDetails {
  std::optional<ORBConnectionDetails> orb;
  std::optional<NEBConnectionDetails> neb;
  std::optional<MorwickConnectionDetails> morwick;

  // The printable form; keys and tokens show one "*" per character.
  std::string String() const;
};

struct SecretSourceTalvexConnectionDetails {
  TalvexConnectionDetails details;
  base::TimePoint valid_until;
  std::optional<std::map<std::string, std::string>> metadata;
};

struct DNDetails {
  std::string guid;
  std::string class_name;
};

struct CredValue {
  std::string name;
  std::string type;
  std::string value;
};
struct Cred {
  std::string description;
  std::string friendly_name;
  std::vector<CredValue> values;
  // The value of the first entry named `name`, if any.
  std::optional<std::string> GetValue(std::string_view name) const;
};

struct IssuedCertificate {
  std::string backend;
  std::string certificate_id;  // NEB only
  std::string raw_pem;         // the certificate, then its chain

  const std::string& PEM() const { return raw_pem; }
  // The first certificate ("error parsing TLS certificate: %w").
  base::Result<pki::Certificate> Certificate() const;
  // Every PEM block as a certificate, in order; bytes after the last block give
  // "error parsing PEM: unexpected remaining bytes".
  base::Result<std::vector<pki::Certificate>> AllCertificates() const;
};

using PickupID = std::string;
using TalvexZone = std::string;

// A custom field of a type other than "", "Plain" or "Origin".
struct CustomFieldsTypeError {
  std::string type;
};

struct RequestCustomField {
  std::string type;  // "", "Plain" or "Origin"
  std::string name;
  std::string value;
};

// The input of RequestCertificate.
struct CertificateRequest {
  std::string csr;  // PEM
  std::optional<base::Duration> duration;
  std::vector<RequestCustomField> custom_fields;
  std::string friendly_name;
  std::vector<std::string> contacts;
};

// The kind of the error of a CSR without a subject (`ErrMissingSubject`).
struct MissingSubjectError {};

// Thread safety: safe for concurrent use; every operation works on its own copy of
// the connector.
class TalvexAuthenticatedClient {
 public:
  virtual ~TalvexAuthenticatedClient() = default;
  virtual base::Result<DNDetails> DNToGUID(const base::Context& ctx, std::string_view dn) = 0;
  // On a platform result other than 1 the credential is returned as well, beside an
  // orb::ORBResultError: see RetrieveCredentialResult.
  struct CredentialResult {
    Cred cred;
    std::optional<base::Error> error;
  };
  virtual base::Result<CredentialResult> RetrieveCredential(const base::Context& ctx,
                                                            std::string_view path) = 0;
  // A pending issuance is an error of kind bootstrap's transport::CertificatePendingError.
  virtual base::Result<IssuedCertificate> RequestCertificate(const base::Context& ctx,
                                                             const TalvexZone& zone,
                                                             const CertificateRequest& request) = 0;
  virtual base::Result<IssuedCertificate> RetrieveCertificate(const base::Context& ctx,
                                                              const PickupID& pickup_id) = 0;
  virtual base::Result<orb::ZoneConfiguration> ReadZoneConfiguration(const base::Context& ctx,
                                                                     const TalvexZone& zone) = 0;
};

// Asks `source` for the credential of the connection at `url` and fills the variant
// that `parent_type` names. ValidUntil: the secret's own expiry, else now + 100 years.
base::Result<SecretSourceTalvexConnectionDetails> BuildFromSecretSource(
    const base::Context& ctx, const SecretSource& source, std::string_view url,
    std::string_view parent_type, std::optional<std::string> namespace_, std::string scope,
    std::string default_client_id, const base::Clock& clock = base::SystemClock());

// Authenticates once with the platform and returns the client. Errors:
// "connection details are invalid", "error creating Talvex client: %w",
// "error authenticating with Talvex: %w".
base::Result<std::shared_ptr<TalvexAuthenticatedClient>> NewClient(
    const base::Context& ctx, const TalvexConnectionDetails& details,
    const transport::TalvexClients& clients, log::Logger logger = log::Logger());

// "\QOR\Policy" put in front of a DN that is at most 10 characters long or does not
// start with it; a leading backslash added first; empty stays empty.
std::string NormalizeDN(std::string_view dn);

}  // namespace morwick::connection
