/*
 * Talks to the control plane in authenticated JSON calls and turns the wire answers into the types
 * of ClientInterface. NewClient checks the configuration, loads the service-account key and builds
 * a NebClient from them. Each endpoint method prepares its path and body and goes through Call,
 * which obtains a bearer token from the TokenSource, builds the URL and sends the request.
 * Issuance answers then pass through ToIssuanceResult, which maps the status text to a chain, a
 * pending error or a final error. The client's own members are fixed at construction; what changes
 * between calls is the token cache, which has its own lock.
 */
#include "bootstrap/kova_client.h"

#include <utility>

#include "base/format.h"
#include "bootstrap/certificate_pending_error.h"
#include "bootstrap/kova_assertion.h"
#include "bootstrap/kova_errors.h"
#include "bootstrap/kova_token_source.h"
#include "bootstrap/kova_wire.h"
#include "config/parse.h"
#include "pki/files.h"
#include "pki/parse_certificate.h"
#include "transport/json_exchange.h"

namespace morwick::bootstrap::kova {
namespace {

using base::Fail;
using config::remote::CAIssuerConfiguration;

// For "  a b " start is 2 and end is 4, so 3 characters are kept and the inner blank survives.
// Text of blanks alone gives "", which is what NewClient tests for.
std::string Trim(std::string_view s) {
  const size_t start = s.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string_view::npos) return "";
  const size_t end = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(start, end - start + 1));
}

// The answer to an issuance request or retrieval, by its status.
IssuanceResult ToIssuanceResult(const IntermediateCertificate& answer) {
  // The ID is filled in before the status is looked at, so the error results below carry it as
  // well.
  IssuanceResult result{answer.id, std::vector<pki::Certificate>{}};
  const std::string& status = answer.status;
  if (status == "ISSUED") {
    std::vector<pki::Certificate> chain;
    // The intermediate goes first and its issuers follow in the order received, which is the order
    // IssuanceResult promises.
    std::vector<std::string> encoded = {answer.certificate};
    encoded.insert(encoded.end(), answer.issuer_certificates.begin(),
                   answer.issuer_certificates.end());
    for (const std::string& text : encoded) {
      base::Result<pki::Certificate> cert = pki::ParseCertificateBase64DER(text);
      if (!cert) {
        // One certificate that does not decode fails the whole answer. The ones parsed before it
        // are dropped, so the caller never gets a partial chain.
        result.chain =
            Fail("failed to issue certificate. Error decoding certificate: %v", cert.error());
        return result;
      }
      chain.push_back(std::move(*cert));
    }
    result.chain = std::move(chain);
  } else if (status == "NEW" || status == "PENDING" || status == "REQUESTED") {
    // Not a final failure: the error carries the ID and the status, and the caller polls through
    // RetrieveIntermediateCertificate, whose answer is mapped by this same function.
    result.chain = std::unexpected(NewCertificatePendingError({"Morwick", answer.id, status}));
  } else if (status == "FAILED") {
    result.chain = Fail("failed to issue certificate, err: %v", answer.error_information.String());
  } else if (status.empty()) {
    result.chain = Fail("failed to issue certificate. Invalid empty status returned");
  } else {
    // A status not listed above ends the attempt instead of being polled, so another in-progress
    // status has to be added to the pending branch.
    result.chain = Fail("failed to issue certificate. Status %s ", status);
  }
  return result;
}

// The configuration document, decoded by its own schema.
base::Result<CAIssuerConfiguration> ParseConfiguration(const runtime::ClientResponse& response) {
  // The body is parsed into one JSON value and then written out again as compact text, the form
  // the decoder is given. With the `replace` handler, dump substitutes U+FFFD for invalid UTF-8
  // instead of throwing.
  base::Result<nlohmann::json> value = transport::ReadSingleJSONValue(response);
  if (!value) return std::unexpected(value.error());
  return config::remote::DecodeCAIssuerConfiguration(
      value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

class NebClient : public ClientInterface {
 public:
  // Members are initialised in the order of their declaration: http_ copies the pointer before
  // tokens_ moves it away, and tokens_ copies base_url before base_url_ takes it over. Reordering
  // the members could leave one of them with a moved-from value.
  NebClient(log::Logger logger, std::shared_ptr<transport::HttpClient> http,
            AssertionGenerator generator, std::string base_url, const base::Clock& clock)
      : log_(std::move(logger)),
        http_(http),
        tokens_(std::move(http), std::move(generator), base_url, clock),
        base_url_(std::move(base_url)) {}

  base::Result<CAIssuerConfiguration> GetConfiguration(const base::Context& ctx) override {
    log_.Info("getting Kova configuration");
    base::Result<CAIssuerConfiguration> document = Call<CAIssuerConfiguration>(
        ctx, "GET", kConfigurationPath, std::nullopt, ParseConfiguration);
    if (!document) return document;
    // A document that decodes may still have an unsupported version or kind; it is turned into an
    // error here, so callers don't have to check again.
    if (base::Status s = config::CheckSupportedVersion(document->api_version, document->kind); !s) {
      return std::unexpected(s.error());
    }
    return document;
  }

  base::Result<std::vector<PKCS11InactiveIssuer>> GetPKCS11InactiveIssuers(
      const base::Context& ctx) override {
    log_.Info("getting pkcs11 inactive issuers from Kova");
    base::Result<PKCS11InactiveIssuerResponse> answer =
        Call<PKCS11InactiveIssuerResponse>(ctx, "GET", kInactiveIssuersPath, std::nullopt,
                                           transport::JSONSuccess<PKCS11InactiveIssuerResponse>());
    if (!answer) return std::unexpected(answer.error());
    std::vector<PKCS11InactiveIssuer> issuers;
    // The wire struct knows the JSON keys and the interface's struct does not, so the strings are
    // moved across entry by entry. No entries means an empty list, which is a success.
    for (InactiveIssuer& issuer : answer->inactive_issuers) {
      issuers.push_back(
          {std::move(issuer.intermediate_certificate_id), std::move(issuer.pkcs11_key_pair_id)});
    }
    return issuers;
  }

  base::Status RegisterPKCS11IssuerCleanups(
      const base::Context& ctx, const std::vector<std::string>& certificate_ids) override {
    log_.Info("sending pkcs11 issuers cleanup to Kova");
    PKCS11IssuersCleanupRequest body{certificate_ids};
    // Only success or failure matters here; std::monostate fills the place of the result type that
    // Call needs.
    base::Result<std::monostate> done =
        Call<std::monostate>(ctx, "POST", kIssuersCleanupPath, transport::json::EncodeText(body),
                             transport::IgnoreResponse);
    if (!done) return std::unexpected(done.error());
    return {};
  }

  IssuanceResult RequestIntermediateCertificate(const base::Context& ctx, std::string_view csr_pem,
                                                const keys::PKCS11KeyPairID& key_pair_id,
                                                std::optional<base::Duration>) override {
    // The validity comes from the control plane's own configuration.
    log_.Info("send request to Kova to issue intermediate certificate");
    // An empty key pair text drops the field from the JSON instead of sending "".
    IntermediateCertificateRequest body{std::string(csr_pem), key_pair_id.String()};
    return Issuance(Call<IntermediateCertificate>(
        ctx, "POST", kIntermediateCertificatesPath, transport::json::EncodeText(body),
        transport::JSONSuccess<IntermediateCertificate>()));
  }

  IssuanceResult RetrieveIntermediateCertificate(const base::Context& ctx,
                                                 std::string_view pickup_id) override {
    log_.Info("retrieve issued intermediate certificate from Kova");
    // Escaping keeps the pickup ID a single segment: "a/b" is written as "a%2Fb" and adds no path
    // level.
    const std::string path =
        std::string(kIntermediateCertificatesPath) + "/" + PathSegment(pickup_id);
    return Issuance(Call<IntermediateCertificate>(
        ctx, "GET", path, std::nullopt, transport::JSONSuccess<IntermediateCertificate>()));
  }

  base::Status SendIntermediateCertificateMetrics(const base::Context& ctx,
                                                  std::string_view certificate_id,
                                                  uint64_t long_lived, uint64_t short_lived,
                                                  uint64_t ultra_short_lived) override {
    log_.V(3).Info("send intermediate certificate metrics to Kova");
    const std::string path = std::string(kIntermediateCertificatesPath) + "/" +
                             PathSegment(certificate_id) + "/statistics";
    // The counts are set by position and share one type, so swapping two of them would still
    // compile and report them under the wrong lifetime class.
    IntermediateCertificateMetricsRequest body{long_lived, short_lived, ultra_short_lived};
    // Any JSON object is accepted as the answer; its content is not used.
    base::Result<IntermediateCertificate> done =
        Call<IntermediateCertificate>(ctx, "POST", path, transport::json::EncodeText(body),
                                      transport::JSONSuccess<IntermediateCertificate>());
    if (!done) return std::unexpected(done.error());
    return {};
  }

 private:
  // A failed call has no decoded answer to take an ID from, so the ID is empty; an answer with
  // status "FAILED" keeps its own.
  static IssuanceResult Issuance(const base::Result<IntermediateCertificate>& answer) {
    if (!answer) return IssuanceResult{"", std::unexpected(answer.error())};
    return ToIssuanceResult(*answer);
  }

  // One authenticated JSON call.
  template <class T>
  base::Result<T> Call(const base::Context& ctx, std::string_view method, std::string_view path,
                       std::optional<std::string> body,
                       const transport::SuccessParser<T>& success) {
    // This step may wait for another caller's token exchange or run one itself. An error here or
    // in the URL ends the call before the endpoint is contacted.
    base::Result<std::string> token = tokens_.AccessToken(ctx);
    if (!token) return std::unexpected(token.error());
    base::Result<std::string> url = EndpointURL(base_url_, path);
    if (!url) return std::unexpected(url.error());
    runtime::ClientRequest request;
    request.method = std::string(method);
    request.url = std::move(*url);
    request.headers.Set("Accept", "application/json");
    request.headers.Set("Authorization", "Bearer " + *token);
    // The GET calls pass no body and so announce no content type.
    if (body) {
      request.headers.Set("Content-Type", "application/json");
      request.body = std::move(*body);
    }
    // A success answer is read by the parser the endpoint method passed in, an error answer as
    // NEBResponseErrors.
    return transport::DoAndParseResponse<T>(*http_, ctx, request, success,
                                            transport::JSONError<NEBResponseErrors>());
  }

  const log::Logger log_;
  std::shared_ptr<transport::HttpClient> http_;
  TokenSource tokens_;
  const std::string base_url_;
};

}  // namespace

// The order of the checks decides which error is reported when several settings are wrong: missing
// section, key file name, key content, algorithm, then client ID. Nothing is sent here, so an
// account the control plane rejects shows up only at the first call.
base::Result<std::shared_ptr<ClientInterface>> NewClient(
    const log::Logger& logger, std::shared_ptr<transport::HttpClient> http,
    const config::BootstrapKova& section, const base::Clock& clock) {
  logger.Info("creating kova client");
  if (!section.auth) return Fail("NEB authentication must be specified");
  const config::BootstrapKovaAuth& auth = *section.auth;
  if (auth.private_key_file.empty()) {
    return Fail("NEB authentication private key file must be specified");
  }
  // The key is read once; replacing the file later has no effect until another client is built.
  base::Result<std::shared_ptr<keys::Signer>> key =
      pki::ParsePrivateKeyFromPemFile(auth.private_key_file.path);
  if (!key) {
    return Fail("while loading and validating private key from file '%s': %w",
                auth.private_key_file.path, key.error());
  }
  base::Result<auth::Algorithm> algorithm = auth::SigningAlgorithmForKey((*key)->Public());
  if (!algorithm) return std::unexpected(algorithm.error());
  if (auth.client_id.IsNil()) {
    return Fail("NEB authentication clientID must be specified and must be a valid uuid");
  }
  // A URL made of blanks counts as unset and selects the default.
  const std::string base_url =
      Trim(section.url).empty() ? std::string(kDefaultBaseURL) : section.url;
  return std::make_shared<NebClient>(logger.WithName("client"), std::move(http),
                                     AssertionGenerator{*key, auth.client_id, *algorithm}, base_url,
                                     clock);
}

}  // namespace morwick::bootstrap::kova
