/*
 * Turns a connection secret into an authenticated client for the ORB backend and runs lookups and
 * certificate operations through it. BuildFromSecretSource fetches the secret and fills one
 * variant of the connection details; NewClient goes on only when the ORB variant is set,
 * authenticates, and hands back an ORBClient. Inside that client, DN and credential lookups go
 * through Post as JSON calls, while certificate and zone operations run on a copy of the stored
 * connector. Issuing takes two calls: a successful RequestCertificate ends in a pending error that
 * carries a pickup ID, and RetrieveCertificate exchanges such an ID for the PEM.
 */
#include "connection/talvex_connection.h"

#include <re2/re2.h>

#include <cctype>

#include "base/format.h"
#include "base/secret.h"
#include "connection/secret_source_wire.h"
#include "orb/connector.h"
#include "orb/errors.h"
#include "pki/ip_address.h"
#include "pki/pem.h"
#include "policy/request.h"
#include "transport/certificate_pending_error.h"
#include "transport/json_exchange.h"
#include "transport/url.h"

namespace morwick::connection {
namespace {

using base::Fail;

// Counts characters rather than bytes. UTF-8 continuation bytes have the form 10xxxxxx, so masking
// them with 0xC0 gives 0x80 and they are skipped: the two bytes C3 A9 of one accented letter yield
// a single star.
std::string Stars(std::string_view secret) {
  size_t characters = 0;
  for (unsigned char c : secret) characters += (c & 0xC0) != 0x80;
  return std::string(characters, '*');
}

// Texts of the platform that name a token are replaced by one that does not.
base::Error CleanUp(const base::Error& error) {
  // Static, so the pattern is compiled once and reused. A partial match finds the phrase anywhere
  // in a longer message, and the whole message is then replaced, not just the token inside it.
  static const RE2 kToken("Token (.*) not found");
  if (RE2::PartialMatch(error.message(), kToken)) {
    return base::Error("Talvex API authentication error: Token not found");
  }
  return error;
}

// Thread safety: immutable after construction; every operation copies the connector.
class ORBClient : public TalvexAuthenticatedClient {
 public:
  ORBClient(orb::ORBConnector connector, std::shared_ptr<transport::HttpClient> http,
            std::string base_url, std::string access_token)
      : connector_(std::move(connector)),
        http_(std::move(http)),
        base_url_(std::move(base_url)),
        access_token_(std::move(access_token)) {}
  ~ORBClient() override { base::CleanseString(access_token_); }

  base::Result<DNDetails> DNToGUID(const base::Context& ctx, std::string_view dn) override {
    constexpr std::string_view kPath = "/qorsdk/Config/DnToGuid";
    base::Result<orb::ORBDnToGuidResponse> answer = Post<orb::ORBDnToGuidResponse>(
        ctx, kPath, transport::json::EncodeText(orb::ORBDnToGuidRequest{NormalizeDN(dn)}));
    if (!answer) return std::unexpected(answer.error());
    // A reply that parses can still report a failure: only result code 1 counts as success, and
    // any other code becomes an error before the GUID is used.
    if (answer->result != 1) return Fail(orb::NewORBResultError(answer->result));
    return DNDetails{answer->guid, answer->class_name};
  }

  base::Result<CredentialResult> RetrieveCredential(const base::Context& ctx,
                                                    std::string_view path) override {
    constexpr std::string_view kPath = "/qorsdk/credentials/retrieve";
    base::Result<orb::ORBCredentialResponse> answer = Post<orb::ORBCredentialResponse>(
        ctx, kPath, transport::json::EncodeText(orb::ORBCredentialRequest{NormalizeDN(path)}));
    if (!answer) return std::unexpected(answer.error());
    CredentialResult result;
    result.cred.description = answer->description;
    result.cred.friendly_name = answer->friendly_name;
    // The loop takes a mutable reference because each value is wiped in the parsed reply once it
    // has been copied into the result.
    for (orb::ORBCredentialValue& value : answer->values) {
      result.cred.values.push_back({value.name, value.type, value.value});
      base::CleanseString(value.value);
    }
    // A bad result code does not fail the call. It travels beside whatever fields were returned,
    // so a caller has to check `error` even when the Result holds a value.
    if (answer->result != 1) result.error = orb::NewORBResultError(answer->result);
    return result;
  }

  base::Result<IssuedCertificate> RequestCertificate(const base::Context& ctx,
                                                     const TalvexZone& zone,
                                                     const CertificateRequest& input) override {
    // The input checks down to the custom fields run before the connector is used, so a malformed
    // request is turned down without contacting the platform.
    if (input.csr.empty()) return Fail("CertificateRequest must contain a CSR");
    if (input.friendly_name.empty()) return Fail("CertificateRequest must contain a FriendlyName");
    if (!pki::DecodePem(input.csr)) {
      return Fail("failed to decode CSR: %w",
                  base::Error("error decoding certificate request PEM block"));
    }
    policy::CSRInput csr_input;
    csr_input.csr_pem_bytes = input.csr;
    base::Result<policy::EnforceRequest> csr = csr_input.GetEnforceRequest();
    if (!csr) return Fail("failed to decode CSR: %w", csr.error());
    // The error carries its own kind so that callers can recognise a missing subject by type
    // instead of comparing message texts.
    if (csr->subject.Empty()) {
      return std::unexpected(
          base::Error::WithKind("the certificate request has no subject", MissingSubjectError{}));
    }

    orb::CertificateRequestRecord request;
    request.fields.subject = csr->subject;
    request.fields.dns_names = csr->alt_names.dns_names;
    request.fields.email_addresses = csr->alt_names.email_addresses;
    for (const pki::IPAddress& ip : csr->alt_names.ip_addresses) {
      request.fields.ip_addresses.push_back(pki::IPAddressString(ip));
    }
    request.fields.uris = csr->alt_names.uris;
    orb::SetKeyFields(csr->public_key, request.fields);
    request.friendly_name = input.friendly_name;
    request.validity = input.duration;
    request.issuer_hint = "ALL_ISSUERS";
    // This Origin field is added to every request, ahead of the caller's own fields. A caller's
    // field of type "Origin" is appended after it and does not replace it.
    request.custom_fields.push_back({orb::CustomField::Type::kOrigin, "", "cert-manager"});
    // An empty type is treated as "Plain". The comparison is case-sensitive, so "plain" is
    // rejected, and one unknown type rejects the whole request with the offending type kept in the
    // error.
    for (const RequestCustomField& field : input.custom_fields) {
      if (field.type.empty() || field.type == "Plain") {
        request.custom_fields.push_back({orb::CustomField::Type::kPlain, field.name, field.value});
      } else if (field.type == "Origin") {
        request.custom_fields.push_back({orb::CustomField::Type::kOrigin, field.name, field.value});
      } else {
        return std::unexpected(base::Error::WithKind(
            base::Sprintf("certificate request contains an invalid Talvex custom fields type: %q",
                          field.type),
            CustomFieldsTypeError{field.type}));
      }
    }

    orb::ORBConnector connector = ForOperation(zone);
    base::Result<orb::ZoneConfiguration> zone_config = connector.ReadZoneConfiguration(ctx);
    if (!zone_config) return std::unexpected(zone_config.error());
    // The zone configuration is applied to the fields before they are validated, so the policy
    // check sees the fields as they will be sent. Swapping the two steps would validate values
    // that may still change.
    orb::UpdateCertificateRequest(*zone_config, request.fields);
    if (base::Status valid = orb::ValidateCertificateRequest(zone_config->policy, request.fields);
        !valid) {
      return std::unexpected(valid.error());
    }

    request.csr_origin = "file";
    request.csr_pem = input.csr;
    request.chain_option = "root-last";
    // The reset comes before the new request. A CertNotFoundError is accepted here, because a name
    // requested for the first time has no certificate to reset; any other error stops the request.
    if (base::Status reset = connector.ResetCertificate(ctx, request, false);
        !reset && !reset.error().Is<orb::CertNotFoundError>()) {
      return std::unexpected(CleanUp(reset.error()));
    }
    base::Result<std::string> pickup = connector.RequestCertificate(ctx, request);
    if (!pickup) return std::unexpected(CleanUp(pickup.error()));
    // Success is reported as an error too: the platform has accepted the request but no
    // certificate is at hand yet. The caller keeps the pickup ID from this error and passes it to
    // RetrieveCertificate.
    return std::unexpected(transport::NewCertificatePendingError({"ORB", *pickup, "Requested"}));
  }

  base::Result<IssuedCertificate> RetrieveCertificate(const base::Context& ctx,
                                                      const PickupID& pickup_id) override {
    // The caller gives no zone, so the copy keeps the zone the connector already has; the
    // certificate is selected by the pickup ID.
    orb::ORBConnector connector = ForOperation(connector_.Zone());
    orb::CertificateRequestRecord request;
    request.pickup_id = pickup_id;
    request.chain_option = "root-last";
    base::Result<orb::PEMCollection> pem = connector.RetrieveCertificate(ctx, request);
    if (!pem) {
      // A certificate that is still pending gives the same error type as RequestCertificate, with
      // the platform's current status, so callers can handle both waiting states in one way.
      if (const orb::RetrievePendingError* pending = pem.error().As<orb::RetrievePendingError>()) {
        return std::unexpected(
            transport::NewCertificatePendingError({"ORB", pending->pickup_id, pending->status}));
      }
      return std::unexpected(CleanUp(pem.error()));
    }
    IssuedCertificate issued{"ORB", "", pem->certificate};
    // Chain blocks follow the certificate in the order received, each after a newline.
    // IssuedCertificate::Certificate relies on this order, since it reads only the first block.
    for (const std::string& block : pem->chain) issued.raw_pem += "\n" + block;
    return issued;
  }

  base::Result<orb::ZoneConfiguration> ReadZoneConfiguration(const base::Context& ctx,
                                                             const TalvexZone& zone) override {
    orb::ORBConnector connector = ForOperation(zone);
    return connector.ReadZoneConfiguration(ctx);
  }

 private:
  // Setting the zone on the shared connector would let concurrent operations change each other's
  // zone, so it is set on a copy that lives for one operation.
  orb::ORBConnector ForOperation(const std::string& zone) const {
    orb::ORBConnector copy = connector_;
    copy.SetZone(zone);
    return copy;
  }

  // Sends an authenticated JSON POST and parses the reply into T. Each path must start with a
  // slash, because NewClient strips a trailing one from the base URL. Result codes inside a parsed
  // reply are left to the caller.
  template <class T>
  base::Result<T> Post(const base::Context& ctx, std::string_view path, std::string body) {
    runtime::ClientRequest request;
    request.method = "POST";
    request.url = base_url_ + std::string(path);
    request.headers.Set("Content-Type", "application/json");
    request.headers.Set("Accept", "application/json");
    request.headers.Set("Authorization", "Bearer " + access_token_);
    request.body = std::move(body);
    base::Result<T> answer = transport::DoAndParseResponse<T>(
        *http_, ctx, request, transport::JSONSuccess<T>(), transport::JSONError<ORBOAuthError>());
    if (!answer) {
      // The platform may echo the token in its error texts.
      return Fail("POST %s: failed to parse response: %w", path, CleanUp(answer.error()));
    }
    return answer;
  }

  const orb::ORBConnector connector_;
  const std::shared_ptr<transport::HttpClient> http_;
  const std::string base_url_;
  // Not const like the other fields, so that the destructor can overwrite it.
  std::string access_token_;
};

}  // namespace

// The variants are tested in the order orb, neb, morwick, and the first one present is printed
// even if others are set as well.
std::string TalvexConnectionDetails::String() const {
  if (orb) {
    return base::Sprintf("orbConnectionDetails{transport::URL=%s, AccessToken=%s}", orb->url,
                         Stars(orb->access_token));
  }
  if (neb) {
    const bool key = !neb->api_key.empty();
    const bool token = !neb->access_token.empty();
    if (token && !key) {
      return base::Sprintf("nebConnectionDetails{transport::URL=%s, AccessToken=%s}", neb->url,
                           Stars(neb->access_token));
    }
    if (key && !token) {
      return base::Sprintf("nebConnectionDetails{transport::URL=%s, APIKey=%s}", neb->url,
                           Stars(neb->api_key));
    }
    // Reached when both the key and the token are set, or neither; a missing one prints as an
    // empty string.
    return base::Sprintf("nebConnectionDetails{transport::URL=%s, APIKey=%s, AccessToken=%s}",
                         neb->url, Stars(neb->api_key), Stars(neb->access_token));
  }
  if (morwick) {
    return base::Sprintf("morwickConnectionDetails{transport::URL=%s, AccessToken=%s}",
                         morwick->url, Stars(morwick->access_token));
  }
  return "invalidConnectionDetails{}";
}

// Returns a copy. An entry with an empty value gives an empty string, while nullopt means that no
// entry has this name.
std::optional<std::string> Cred::GetValue(std::string_view name) const {
  for (const CredValue& value : values) {
    if (value.name == name) return value.value;
  }
  return std::nullopt;
}

base::Result<pki::Certificate> IssuedCertificate::Certificate() const {
  std::optional<pki::PemBlock> block = pki::DecodePem(raw_pem);
  if (!block) {
    return Fail("error parsing TLS certificate: %w", base::Error("no PEM block found"));
  }
  base::Result<pki::Certificate> cert = pki::Certificate::FromDer(block->bytes);
  if (!cert) return Fail("error parsing TLS certificate: %w", cert.error());
  return cert;
}

base::Result<std::vector<pki::Certificate>> IssuedCertificate::AllCertificates() const {
  std::vector<pki::Certificate> certs;
  std::string_view rest = raw_pem;
  // Each pass decodes one block and moves `rest` past it, and the loop ends when no further block
  // is found. One block that is not a valid certificate fails the whole call, dropping those
  // already parsed.
  while (std::optional<pki::PemBlock> block = pki::DecodePem(rest, &rest)) {
    base::Result<pki::Certificate> cert = pki::Certificate::FromDer(block->bytes);
    if (!cert) return Fail("error parsing TLS certificate: %w", cert.error());
    certs.push_back(std::move(*cert));
  }
  // Whitespace after the last block is accepted, so a final newline does no harm.
  if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return Fail("error parsing PEM: unexpected remaining bytes");
  }
  return certs;
}

// For example, "Certs\web" first becomes "\Certs\web" and then "\QOR\Policy\Certs\web".
// "QOR\Policy\web" only gains its leading backslash, since it then starts with the prefix. The
// backslash has to come first, or that second input would get the prefix twice.
std::string NormalizeDN(std::string_view dn) {
  if (dn.empty()) return "";
  std::string out(dn);
  if (!out.starts_with("\\")) out.insert(0, "\\");
  if (out.size() <= 10 || !out.starts_with("\\QOR\\Policy")) out.insert(0, "\\QOR\\Policy");
  return out;
}

base::Result<SecretSourceTalvexConnectionDetails> BuildFromSecretSource(
    const base::Context& ctx, const SecretSource& source, std::string_view url,
    std::string_view parent_type, std::optional<std::string> namespace_, std::string scope,
    std::string default_client_id, const base::Clock& clock) {
  // Stays unset for the Morwick type, which passes validation without a required suffix being
  // named here.
  std::optional<std::string_view> suffix;
  if (parent_type == kORBAccessToken) {
    suffix = "qorsdk";
  } else if (parent_type == kNEBAPIKey || parent_type == kNEBAccessToken) {
    suffix = "v1";
  } else if (parent_type != kMorwickAccessToken) {
    return Fail("programming error: should not have passed validation");
  }
  base::Result<std::string> normalised = transport::ValidateAndUniformiseURL(url, suffix);
  if (!normalised) return std::unexpected(normalised.error());
  SecretSourceParentInfo parent;
  parent.url = *normalised;
  parent.parent_type = std::string(parent_type);
  parent.namespace_ = std::move(namespace_);
  parent.scope.orb_oauth = std::move(scope);
  parent.orb_default_client_id = std::move(default_client_id);
  base::Result<std::optional<Secret>> secret = source.Secret(ctx, parent);
  if (!secret) return std::unexpected(secret.error());
  // The code below reads element 0 and dereferences the optional secret without checks of its own,
  // so it depends on ReadMulti returning an error when the secret or its value is missing.
  base::Result<std::vector<std::string>> values = ReadMulti(*secret, 1);
  if (!values) return std::unexpected(values.error());
  std::string& value = (*values)[0];

  SecretSourceTalvexConnectionDetails out;
  // The fallback is 24 * 36500 = 876,000 hours, or 100 years of 365 days, which in practice means
  // no expiry.
  out.valid_until = (*secret)->valid_until.value_or(clock.Now() + std::chrono::hours(24 * 36500));
  out.metadata = (*secret)->metadata;
  if (parent_type == kORBAccessToken) {
    out.details.orb = ORBConnectionDetails{*normalised, value};
  } else if (parent_type == kNEBAPIKey) {
    out.details.neb = NEBConnectionDetails{*normalised, value, ""};
  } else if (parent_type == kNEBAccessToken) {
    out.details.neb = NEBConnectionDetails{*normalised, "", value};
  } else {
    // Only the Morwick type can get here, as unknown types were rejected when the suffix was
    // chosen. A new type has to be added to both chains.
    out.details.morwick = MorwickConnectionDetails{*normalised, value};
  }
  // `value` refers into the list that was read, so it may be wiped only after the details have
  // taken their copy.
  base::CleanseString(value);
  return out;
}

base::Result<std::shared_ptr<TalvexAuthenticatedClient>> NewClient(
    const base::Context& ctx, const TalvexConnectionDetails& details,
    const transport::TalvexClients& clients, log::Logger logger) {
  if (!details.orb && !details.neb && !details.morwick) {
    return Fail("connection details are invalid");
  }
  // Details that name another backend are well formed but not usable here, hence a different error
  // from the one for empty details.
  if (!details.orb) {
    return Fail("error creating Talvex client: %w",
                base::Error("only ORB connections are supported by this build"));
  }
  base::Result<orb::ORBConnector> connector = orb::ORBConnector::NewConnector(
      details.orb->url, "should-be-replaced", false, std::nullopt, std::move(logger));
  if (!connector) return Fail("error creating Talvex client: %w", connector.error());
  // Set before Authenticate so that the login already goes through the supplied HTTP client.
  connector->SetHTTPClient(clients.orb);
  orb::AuthenticationRecord auth;
  auth.access_token = details.orb->access_token;
  // The 90 seconds limit the login alone; later operations use the context their callers pass in.
  auto [auth_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(90));
  base::Status authenticated = connector->Authenticate(auth_ctx, &auth);
  cancel();
  // Wiped before the outcome is checked, so the copy is cleared on failure as well as on success.
  base::CleanseString(auth.access_token);
  if (!authenticated) {
    return Fail("error authenticating with Talvex: %w", CleanUp(authenticated.error()));
  }
  // Read before the connector is moved into the client below. One trailing slash is dropped
  // because the paths given to Post begin with one.
  std::string base_url = connector->BaseURL();
  if (base_url.ends_with("/")) base_url.pop_back();
  return std::make_shared<ORBClient>(std::move(*connector), clients.orb, std::move(base_url),
                                     details.orb->access_token);
}

}  // namespace morwick::connection
