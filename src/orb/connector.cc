/*
 * Talks to an ORB server over JSON to read a zone's policy and to request, reset and retrieve
 * certificates. NewConnector normalises the address, Authenticate stores the access token, and the
 * other operations build a body, pass it to Send and interpret the status themselves.
 * RequestCertificate returns a certificate DN, and RetrieveCertificate polls with the DN it finds
 * in `pickup_id`. All requests share a client that is created on first use.
 */
#include "orb/connector.h"

#include <re2/re2.h>

#include <ctime>

#include "base/base64.h"
#include "base/format.h"
#include "orb/errors.h"
#include "pki/parse_certificate.h"
#include "pki/pem.h"
#include "policy/request.h"
#include "transport/json_exchange.h"

namespace morwick::orb {
namespace {

using base::Fail;

// Written with escapes; the actual text is \QOR\Policy.
constexpr std::string_view kPolicyRoot = "\\QOR\\Policy";
// This text and the suffix below are compared with the server's error messages in
// ResetCertificate, so they must match its wording character for character.
constexpr std::string_view kNoResetRequired =
    "Reset is not completed. No reset is required for the certificate.";
constexpr std::string_view kNotFoundSuffix =
    "does not exist or you do not have sufficient rights to the object.";

// Builds the text from the code alone, without the server's own reason phrase: 404 gives "404 Not
// Found", while a code that is not listed, such as 418, gives just "418".
std::string StatusLine(int status) {
  std::string_view text;
  switch (status) {
    case 200:
      text = "OK";
      break;
    case 201:
      text = "Created";
      break;
    case 202:
      text = "Accepted";
      break;
    case 204:
      text = "No Content";
      break;
    case 400:
      text = "Bad Request";
      break;
    case 401:
      text = "Unauthorized";
      break;
    case 403:
      text = "Forbidden";
      break;
    case 404:
      text = "Not Found";
      break;
    case 405:
      text = "Method Not Allowed";
      break;
    case 409:
      text = "Conflict";
      break;
    case 429:
      text = "Too Many Requests";
      break;
    case 500:
      text = "Internal Server Error";
      break;
    case 501:
      text = "Not Implemented";
      break;
    case 502:
      text = "Bad Gateway";
      break;
    case 503:
      text = "Service Unavailable";
      break;
    case 504:
      text = "Gateway Timeout";
      break;
    default:
      break;
  }
  return text.empty() ? std::to_string(status) : base::Sprintf("%d %s", status, text);
}

// Puts the body into a response marked 200 whatever status the server sent, so that callers can
// also decode the body of a 400 answer with the same JSON handler.
template <class T>
base::Result<T> DecodeBody(std::string_view body) {
  runtime::ClientResponse response;
  response.status = 200;
  response.body = std::string(body);
  return transport::JSONSuccess<T>()(response);
}

// RFC 3339 with the local zone offset ("Z" for UTC).
std::string RFC3339(base::TimePoint t) {
  // Fractions of a second are dropped, since the format below has no place for them.
  const std::time_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  // tm_gmtoff is the offset in seconds east of UTC, with daylight saving included for this date;
  // it is a platform extension to the standard tm.
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(text) + "Z";
  // The sign is split off first so that hours and minutes are both taken from a positive number:
  // -12600 seconds gives 210 minutes and prints as "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return base::Sprintf("%s%s%02d:%02d", text, offset < 0 ? "-" : "+", minutes / 60, minutes % 60);
}

// Picks the names under which the end date is sent. Hints are compared exactly, in capitals; an
// empty or unknown hint gets only the generic name, and ALL_ISSUERS gets the three issuer-specific
// names as well as the generic one.
std::vector<std::string> EndDateAttributes(std::string_view issuer_hint) {
  if (issuer_hint == "ALL_ISSUERS") {
    return {"Microsoft CA:Specific End Date", "DigiCert CA:Specific End Date",
            "EntrustNET CA:Specific End Date", "Specific End Date"};
  }
  if (issuer_hint == "MICROSOFT") return {"Microsoft CA:Specific End Date"};
  if (issuer_hint == "DIGICERT") return {"DigiCert CA:Specific End Date"};
  if (issuer_hint == "ENTRUST") return {"EntrustNET CA:Specific End Date"};
  return {"Specific End Date"};
}

// The friendly name takes precedence over the subject's common name. For zone "Web" and name
// "shop" the result is \QOR\Policy\Web\shop.
std::string ObjectDN(std::string_view zone, const CertificateRequestRecord& request) {
  const std::string& name =
      request.friendly_name.empty() ? request.fields.subject.common_name : request.friendly_name;
  return ORBConnector::PolicyDN(zone) + "\\" + name;
}

// Whether the certificate holds the CSR's public key.
base::Status CheckAgainstRequest(const std::string& certificate_pem, const std::string& csr_pem) {
  // Without a CSR there is no key to compare with, so the check passes.
  if (csr_pem.empty()) return {};
  base::Result<std::vector<pki::Certificate>> certs = pki::ParseCertificatePEM(certificate_pem);
  if (!certs || certs->empty()) return Fail("the issued certificate cannot be parsed");
  policy::CSRInput input;
  input.csr_pem_bytes = csr_pem;
  base::Result<policy::EnforceRequest> csr = input.GetEnforceRequest();
  if (!csr) return std::unexpected(csr.error());
  // Only the first certificate is compared; the others in the text are not looked at.
  if (!(*certs)[0].PublicKey().Equal(csr->public_key)) {
    return Fail("the issued certificate does not match the request's public key");
  }
  return {};
}

}  // namespace

// Each DecodePem call moves `rest` past the block it returns, and the loop ends when no further
// block is found. Blocks of other types, such as private keys, are dropped, and the order of the
// certificates is kept. The result may be empty.
std::vector<std::string> CertificateBlocks(std::string_view pem) {
  std::vector<std::string> blocks;
  std::string_view rest = pem;
  while (std::optional<pki::PemBlock> block = pki::DecodePem(rest, &rest)) {
    if (block->type == "CERTIFICATE") blocks.push_back(pki::EncodePem(block->type, block->bytes));
  }
  return blocks;
}

// Accepts a zone with or without the root: "Web" and "\Web" both become \QOR\Policy\Web, and a
// zone that already starts with the root is returned unchanged.
std::string ORBConnector::PolicyDN(std::string_view zone) {
  if (zone.starts_with(kPolicyRoot)) return std::string(zone);
  std::string dn(zone);
  if (!dn.starts_with("\\")) dn.insert(0, "\\");
  return std::string(kPolicyRoot) + dn;
}

// Makes no request; it only checks and stores the settings, so an unreachable server is first
// noticed in a later call.
base::Result<ORBConnector> ORBConnector::NewConnector(std::string_view base_url, std::string zone,
                                                      bool verbose,
                                                      std::optional<std::string> trust_pem,
                                                      log::Logger logger) {
  std::string url(base_url);
  // The slash is added before the suffix test so that addresses ending in "qorsdk" and "qorsdk/"
  // are both cut back to the server root. Request paths bring their own "qorsdk/" prefix, which
  // would otherwise appear twice.
  if (!url.ends_with("/")) url.push_back('/');
  if (url.ends_with("qorsdk/")) url.resize(url.size() - std::string_view("qorsdk/").size());
  // Demands https and a lower-case host, optionally with a port, followed by a single slash; any
  // other path left after the cut is refused.
  static const RE2 kForm(R"(^https://[a-z\d]+[-a-z\d.]+[a-z\d][:\d]*/$)");
  if (!RE2::FullMatch(url, kForm)) {
    base::Error invalid(base::Sprintf(
        "The specified ORB transport::URL is invalid. %s\nExpected ORB transport::URL format "
        "'https://orb.example.com/qorsdk/'",
        url));
    // Wrapping ErrUserData with %w lets callers recognise bad user input by kind, while the
    // details stay in the text.
    return Fail("%w: failed to normalize transport::URL: %v", ErrUserData(), invalid);
  }
  ORBConnector connector;
  connector.base_url_ = std::move(url);
  connector.zone_ = std::move(zone);
  connector.verbose_ = verbose;
  connector.trust_pem_ = std::move(trust_pem);
  connector.log_ = std::move(logger);
  return connector;
}

// The trust PEM is read only when the client is created, so a later change to it would not affect
// an existing client. Creation takes no lock, so first use must not overlap with another call.
transport::HttpClient& ORBConnector::Client() {
  if (!client_) {
    runtime::HttpClientOptions options;
    options.root_pem = trust_pem_.value_or("");
    base::Result<std::shared_ptr<runtime::HttpRoundTripper>> transport =
        runtime::NewHttpClient(options);
    // Options without a root PEM always apply; with one, a bad PEM leaves a transport
    // that fails every call with the reason.
    std::shared_ptr<runtime::HttpRoundTripper> plain;
    if (transport) plain = *transport;
    client_ = std::make_shared<transport::HttpClient>(plain, std::chrono::seconds(30));
  }
  return *client_;
}

// An error means that no response was obtained. Any HTTP status, including 4xx and 5xx, is
// returned as an Answer, and the caller must check it before relying on the body.
base::Result<ORBConnector::Answer> ORBConnector::Send(const base::Context& ctx,
                                                      std::string_view method,
                                                      std::string_view path,
                                                      const std::optional<std::string>& body) {
  runtime::ClientRequest request;
  request.method = std::string(method);
  request.url = base_url_ + std::string(path);
  request.headers.Set("User-Agent", user_agent_);
  // The access token wins over the API key, and just one of them is sent; with neither, the
  // request goes out without credentials.
  if (!access_token_.empty()) {
    request.headers.Set("Authorization", "Bearer " + access_token_);
  } else if (!api_key_.empty()) {
    request.headers.Set("x-talvex-api-key", api_key_);
  }
  request.headers.Set("content-type", "application/json");
  request.headers.Set("cache-control", "no-cache");
  request.headers.Set("Connection", "close");
  if (body) request.body = *body;
  transport::HttpClient& client = Client();
  base::Result<runtime::ClientResponse> response = client.Do(ctx, request);
  if (!response) return std::unexpected(response.error());
  Answer answer{response->status, StatusLine(response->status), std::move(response->body)};
  // Logs the status, method and address but neither headers nor bodies, which keeps the
  // credentials set above out of this log entry.
  if (verbose_) {
    log_.Info("got status", "status", answer.status_text, "method", request.method, "url",
              request.url);
  }
  return answer;
}

// Only an access token is accepted; a user and password or a refresh token are refused with a
// message of their own. With a client at hand, the token is also tried by asking the server for
// the current identity.
base::Status ORBConnector::Authenticate(const base::Context& ctx,
                                        const AuthenticationRecord* auth) {
  // Every failure built here wraps ErrAuth, so callers can test for it whatever the detailed
  // cause.
  auto fail = [](const base::Error& cause) { return Fail("%w: %s", ErrAuth(), cause); };
  if (auth == nullptr) return fail(base::Error("failed to authenticate: missing credentials"));
  if (auth->access_token.empty()) {
    if ((!auth->user.empty() && !auth->password.empty()) || !auth->refresh_token.empty()) {
      return fail(base::Error("failed to authenticate: only access tokens are supported"));
    }
    return fail(base::Error("failed to authenticate: can't determine valid credentials set"));
  }
  // Stored before the lookup because Send reads it from the member. It stays stored even when the
  // lookup then fails.
  access_token_ = auth->access_token;
  // The lookup needs a client from an earlier call or setup; without one the method ends here and
  // identity_ is left as it was.
  if (!client_) return {};
  base::Result<Answer> answer = Send(ctx, "GET", "qorsdk/Identity/Self", std::nullopt);
  // Getting no response says nothing about the token, so it is logged and does not count as a
  // failed login.
  if (!answer) {
    log_.Info("Failed to get the used user", "error", answer.error().message());
    return {};
  }
  if (answer->status == 200) {
    base::Result<ORBIdentitiesResponse> identities =
        DecodeBody<ORBIdentitiesResponse>(answer->body);
    if (!identities) {
      return fail(base::Errorf("failed to parse identity response: %s, body: %s",
                               identities.error(), answer->body));
    }
    if (!identities->identities.empty()) identity_ = identities->identities.front();
    return {};
  }
  if (answer->status == 401) return Fail(ErrAuth());
  return fail(base::Errorf("failed to get Self. Status code: %d, Status text: %s", answer->status,
                           answer->status_text));
}

// Builds the result from one policy answer: ToZoneConfig supplies the general settings and
// ToPolicy the rules, and a failure in ToPolicy discards both. The hash algorithm is set here and
// does not come from the server.
base::Result<ZoneConfiguration> ORBConnector::ReadZoneConfiguration(const base::Context& ctx) {
  if (zone_.empty()) return Fail("empty zone");
  base::Result<Answer> answer =
      Send(ctx, "POST", "qorsdk/certificates/checkpolicy",
           transport::json::EncodeText(ORBZonePolicyRequest{PolicyDN(zone_)}));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 200) {
    base::Result<ORBZonePolicyResponse> response = DecodeBody<ORBZonePolicyResponse>(answer->body);
    if (!response) return std::unexpected(response.error());
    ZoneConfiguration zone = ToZoneConfig(response->policy);
    base::Result<ZonePolicy> policy = ToPolicy(response->policy);
    if (!policy) return std::unexpected(policy.error());
    zone.policy = std::move(*policy);
    zone.hash_algorithm = kSHA256WithRSA;
    return zone;
  }
  // A 400 covers several causes, so the error text decides: only a missing policy DN becomes
  // ErrZoneNotFound. Any other text, or a body that cannot be decoded, falls through to the
  // general error, which includes the body.
  if (answer->status == 400) {
    static const RE2 kMissing("PolicyDN: .+ does not exist");
    base::Result<ORBZonePolicyResponse> response = DecodeBody<ORBZonePolicyResponse>(answer->body);
    if (response && RE2::PartialMatch(response->error, kMissing)) return Fail(ErrZoneNotFound());
  }
  return Fail("Invalid status: %s Server response: %s", answer->status_text, answer->body);
}

// Tells outcomes apart by the server's message, since a 400 can mean that nothing needed a reset,
// that the object was not found, or a real failure.
base::Status ORBConnector::ResetCertificate(const base::Context& ctx,
                                            const CertificateRequestRecord& request, bool restart) {
  ORBResetRequest body{ObjectDN(zone_, request), restart};
  base::Result<Answer> answer =
      Send(ctx, "POST", "qorsdk/certificates/reset", transport::json::EncodeText(body));
  if (!answer) return Fail("while resetting: %w", answer.error());
  if (answer->status == 200) return {};
  if (answer->status == 400) {
    base::Result<ORBDNResponse> response = DecodeBody<ORBDNResponse>(answer->body);
    if (!response) {
      return Fail("failed to decode reset response: HTTP %d: %s: %s", answer->status,
                  answer->status_text, response.error());
    }
    // Having nothing to reset counts as success, so callers can reset before a new request without
    // first checking the state.
    if (response->error == kNoResetRequired) return {};
    if (response->error.size() > 65 && response->error.ends_with(kNotFoundSuffix)) {
      // The kind attached here lets callers detect a missing certificate without comparing texts.
      return std::unexpected(base::Error::WithKind(response->error, CertNotFoundError{}));
    }
    return Fail("while resetting: %s", response->error);
  }
  return Fail("while resetting. Status: %s, Body: %s", answer->status_text, answer->body);
}

// Returns the DN under which the server filed the request, not the certificate itself;
// RetrieveCertificate expects such a DN in `pickup_id`.
base::Result<std::string> ORBConnector::RequestCertificate(
    const base::Context& ctx, const CertificateRequestRecord& request) {
  ORBCertificateRequest body;
  body.pkcs10 = request.csr_pem;
  body.certificate_type = "AUTO";
  body.policy_dn = PolicyDN(zone_);
  body.cadn = request.ca_dn;
  body.object_name = request.friendly_name;
  body.disable_automatic_renewal = true;
  std::string origin(kDefaultOrigin);
  for (const CustomField& field : request.custom_fields) {
    // An origin field replaces the default and is not sent as a custom field; if there are
    // several, the last one wins.
    if (field.type == CustomField::Type::kOrigin) {
      origin = field.value;
      continue;
    }
    // Fields with the same name are gathered into one entry in order of first appearance: env=a,
    // team=x, env=b becomes env with a and b, then team with x.
    auto it = std::ranges::find_if(body.custom_fields,
                                   [&](const ORBNameValues& f) { return f.name == field.name; });
    if (it == body.custom_fields.end()) {
      body.custom_fields.push_back({field.name, {field.value}});
    } else {
      it->values.push_back(field.value);
    }
  }
  body.origin = origin;
  body.ca_specific_attributes.push_back({"Origin", origin});
  if (request.validity) {
    // Computed once before the loop so that every attribute carries the same end date. The
    // validity counts from the moment of this request, by the local clock.
    const std::string end = RFC3339(base::SystemClock().Now() + *request.validity);
    for (const std::string& name : EndDateAttributes(request.issuer_hint)) {
      body.ca_specific_attributes.push_back({name, end});
    }
  }
  base::Result<Answer> answer =
      Send(ctx, "POST", "qorsdk/certificates/request", transport::json::EncodeText(body));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 200 || answer->status == 201) {
    base::Result<ORBDNResponse> response = DecodeBody<ORBDNResponse>(answer->body);
    if (!response) return std::unexpected(response.error());
    return response->certificate_dn;
  }
  return Fail("Unexpected status code on ORB Certificate Request.\n Status:\n %s. \n Body:\n %s\n",
              answer->status_text, answer->body);
}

// Asks repeatedly until the certificate arrives, the timeout passes or the context ends. Failed
// requests, unexpected statuses and undecodable answers end the loop at once; only an answer
// without certificate data is tried again.
base::Result<PEMCollection> ORBConnector::RetrieveCertificate(
    const base::Context& ctx, const CertificateRequestRecord& request) {
  ORBRetrieveRequest body;
  body.certificate_dn = request.pickup_id;
  body.format = "base64";
  body.include_chain = true;
  body.root_first_order = request.chain_option == "root-first";
  const base::TimePoint deadline = base::SystemClock().Now() + request.timeout;
  while (true) {
    base::Result<Answer> answer =
        Send(ctx, "POST", "qorsdk/certificates/retrieve", transport::json::EncodeText(body));
    if (!answer) return Fail("unable to retrieve: %s", answer.error());
    if (answer->status != 200 && answer->status != 202) {
      return Fail("unable to retrieve: %s",
                  base::Errorf("Unexpected status code on ORB Certificate Retrieval. Status: %s",
                               answer->status_text));
    }
    base::Result<ORBRetrieveResponse> response = DecodeBody<ORBRetrieveResponse>(answer->body);
    if (!response) return Fail("unable to retrieve: %s", response.error());
    // The presence of data decides, not the status: both 200 and 202 pass the test above, and
    // either may come without a certificate.
    if (!response->certificate_data.empty()) {
      // The field holds PEM text that is base64-encoded once more, so it is decoded here before
      // being split into blocks.
      base::Result<std::vector<uint8_t>> pem = base::Base64Decode(response->certificate_data);
      if (!pem) return Fail("unable to retrieve: %s", pem.error());
      std::vector<std::string> blocks = CertificateBlocks(
          std::string_view(reinterpret_cast<const char*>(pem->data()), pem->size()));
      if (blocks.empty()) return Fail("unable to retrieve: no certificate in the answer");
      // The first block becomes the certificate and the rest the chain; the emptiness test above
      // is what makes front() and begin() + 1 valid.
      PEMCollection collection{blocks.front(), {blocks.begin() + 1, blocks.end()}};
      if (base::Status s = CheckAgainstRequest(collection.certificate, request.csr_pem); !s) {
        return Fail("unable to retrieve: %s", s.error());
      }
      return collection;
    }
    // A timeout of zero or less means a single attempt. The error then carries the pickup ID and
    // the status, so that the caller can come back later.
    if (request.timeout <= base::Duration::zero()) {
      return std::unexpected(base::Error::WithKind(
          base::Sprintf("Issuance is pending. You may try retrieving the certificate later using "
                        "Pickup ID: %s\n\tStatus: %s",
                        request.pickup_id, response->status),
          RetrievePendingError{request.pickup_id, response->status}));
    }
    // Tested after the attempt, so at least one request is made. With a 5 s timeout and instant
    // answers, attempts fall at about 0, 2, 4 and 6 s, and the one at 6 s is the last.
    if (base::SystemClock().Now() >= deadline) return Fail(ErrRetrieveTimeout());
    if (ctx.WaitFor(std::chrono::seconds(2))) return Fail("unable to retrieve: %s", *ctx.Err());
  }
}

}  // namespace morwick::orb
