/*
 * Runs an HTTPS service that hands out access tokens, a configuration and intermediate
 * certificates, and records what clients send so that tests can inspect it. Start loads the CA,
 * issues the server certificate and runs the server on a thread of its own. Each request passes
 * through Handle, Answer and Route: Answer records it and looks for an injected fault, Route
 * checks the token and picks the endpoint. Request handlers and the Emulator's accessors share one
 * State, whose changing parts are guarded by its mutex.
 */
#include "kova_emulator.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "assertion_check.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/iso8601.h"
#include "base/openssl.h"
#include "config/ca_issuer_configuration.h"
#include "emulator_pki.h"
#include "runtime/http_server.h"

namespace morwick::fakes::kova {
namespace {

using nlohmann::json;
using runtime::HttpRequest;
using runtime::HttpResponse;

constexpr std::string_view kIntermediates = "/v1/distributedissuers/intermediatecertificates";

HttpResponse Json(int status, const json& body) {
  HttpResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

// Wraps a single error in the "errors" list that the API endpoints answer with. The token endpoint
// does not use it, as its errors have the OAuth form with "error" and "error_description".
HttpResponse BundleError(int status, int code, const std::string& message,
                         json args = json::array()) {
  return Json(status,
              {{"errors", json::array({{{"code", code}, {"message", message}, {"args", args}}})}});
}

// Gives two characters for each byte, so 32 bytes become a text of 64.
std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  return base::HexEncode(buf);
}

// Decodes form encoding: "a%20b+c" becomes "a b c". A percent sign with fewer than two characters
// after it stays as it is, while one followed by letters such as "zz" makes std::stoi throw, which
// ParseForm handles.
std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits before decoding, so an encoded "&" or "=" inside a value does not break the pair. Parts
// without "=" are skipped, and of repeated keys the last one wins: "a=1&a=3" gives 3.
std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> form;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    try {
      // The value is decoded before the map entry is created, so a pair that fails to decode is
      // dropped without leaving an empty entry.
      form[FormDecode(pair.substr(0, eq))] = FormDecode(pair.substr(eq + 1));
    } catch (const std::exception&) {
    }
  }
  return form;
}

// The subject's common name of a DER certificate; empty when it has none.
std::string CommonName(const std::vector<uint8_t>& der) {
  // d2i_X509 moves the pointer it is given forward, hence the separate variable.
  const unsigned char* p = der.data();
  base::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return "";
  char name[256] = {};
  // The result is negative when there is no common name. A name longer than the buffer is cut to
  // 255 bytes.
  const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name,
                                          sizeof name);
  return n > 0 ? std::string(name, static_cast<size_t>(n)) : "";
}

// Presents the same certificate for every handshake, whatever server name the client asks for.
class FixedTls : public runtime::TlsConfigProvider {
 public:
  explicit FixedTls(EmulatorCA::ServerCredentials credentials)
      : credentials_(std::move(credentials)) {}
  base::Result<runtime::TlsCredentials> GetCertificate(const runtime::ClientHelloInfo&) override {
    return runtime::TlsCredentials{{credentials_.certificate}, credentials_.key};
  }
  int MinVersion() const override { return 771; }

 private:
  EmulatorCA::ServerCredentials credentials_;
};

}  // namespace

// Changes a finished response. Status 0 means that the original status stays, and the headers are
// left alone, so an emptied or cut body still carries its content type.
void ApplyFault(const Fault& fault, runtime::HttpResponse& response) {
  if (fault.status != 0) response.status = fault.status;
  switch (fault.body) {
    case Fault::Body::kNormal:
      break;
    case Fault::Body::kEmpty:
      response.body.clear();
      break;
    case Fault::Body::kTruncated:
      // Half the length, rounded down: 9 bytes become 4, which normally leaves JSON that does not
      // parse.
      response.body.resize(response.body.size() / 2);
      break;
    case Fault::Body::kText:
      response.body = fault.text;
      break;
  }
}

// Turns a list such as "path=/v1,status=500,count=2" into a Fault; settings that are not given
// keep the defaults of the type, and an empty text gives the default fault.
base::Result<Fault> ParseFault(const std::string& text) {
  Fault fault;
  // A body text ends the settings and may hold commas: it is taken off first.
  constexpr std::string_view kText = "body=text:";
  // Looks for the body text at the start or after a comma, so that "body=text:" inside another
  // value is not taken for the setting.
  size_t text_at = text.starts_with(kText) ? 0 : text.find("," + std::string(kText));
  std::string settings = text;
  if (text_at != std::string::npos) {
    // In "path=/x,body=text:a,b" the comma is at 7, so `text_at` becomes 8, the body is "a,b" from
    // index 18, and the settings are the first 7 characters, "path=/x".
    if (text_at > 0) ++text_at;  // past the comma
    fault.body = Fault::Body::kText;
    fault.text = text.substr(text_at + kText.size());
    settings = text.substr(0, text_at == 0 ? 0 : text_at - 1);
  }
  std::stringstream parts(settings);
  std::string part;
  while (std::getline(parts, part, ',')) {
    const size_t eq = part.find('=');
    if (eq == std::string::npos) return base::Fail("fault %q: %q is not key=value", text, part);
    const std::string key = part.substr(0, eq);
    const std::string value = part.substr(eq + 1);
    try {
      if (key == "path") {
        fault.path = value;
      } else if (key == "method") {
        fault.method = value;
      } else if (key == "status") {
        fault.status = std::stoi(value);
      } else if (key == "count") {
        fault.count = std::stoi(value);
      } else if (key == "delay") {
        auto d = base::ParseDuration(value);
        if (!d) return base::Fail("fault %q: %s", text, d.error().message());
        fault.delay = *d;
      } else if (key == "body" && value == "empty") {
        fault.body = Fault::Body::kEmpty;
      } else if (key == "body" && value == "truncated") {
        fault.body = Fault::Body::kTruncated;
      } else {
        return base::Fail("fault %q: unknown setting %q", text, part);
      }
    } catch (const std::exception&) {
      return base::Fail("fault %q: %q is not a number", text, value);
    }
  }
  return fault;
}

// Served when the options bring no configuration. The policy ID appears twice, in the definition
// and in the list allowed on the Unix socket, and the two must stay equal. Start also reads the
// sub-CA's validity period from this text, so changing it changes the lifetime of issued
// intermediates.
std::string DefaultConfiguration() {
  return json{
      {"id", "emulator-configuration"},
      {"name", "Kova emulator"},
      {"subCaProvider",
       {{"id", "emulator-sub-ca"},
        {"name", "Kova emulator Sub CA"},
        {"validityPeriod", "P30D"},
        {"commonName", "kova-emulator-intermediate"},
        {"organization", "Kova emulator"},
        {"keyAlgorithm", "EC_P256"},
        {"pkcs11", {{"signingEnabled", true}, {"partitionLabel", "morwick"}}}}},
      {"clientAuthentication",
       {{"type", "JWT_STANDARD_CLAIMS"}, {"audience", "morwick"}, {"clients", json::array()}}},
      {"policyDefinitions",
       json::array(
           {{{"id", "policy-web"},
             {"name", "web"},
             {"validityPeriod", "P7D"},
             {"subject",
              {{"commonName",
                {{"type", "REQUIRED"}, {"minOccurrences", 1}, {"maxOccurrences", 1}}}}},
             {"sans", {{"dnsNames", {{"type", "OPTIONAL"}, {"maxOccurrences", 10}}}}},
             {"keyUsages", {"digitalSignature", "keyEncipherment"}},
             {"extendedKeyUsages", {"SERVER_AUTH", "CLIENT_AUTH"}},
             {"keyAlgorithm",
              {{"allowedValues", {"EC_P256", "RSA_2048"}}, {"defaultValue", "EC_P256"}}}}})},
      {"unixSocketAllowedPolicyIds", {"policy-web"}},
      {"minTlsVersion", "TLS13"},
      {"advancedSettings", {{"enableIssuanceAuditLog", true}}},
  }
      .dump(2);
}

// What the server's request tasks and the Emulator object share. Start fills it before the server
// runs; after that, members that change are touched with `mu` held.
struct Emulator::State {
  // The setters change fail_issuance and token_lifetime while requests run, so those two are read
  // with `mu` held. The other options stay as Start stored them and are read without it.
  Options options;
  log::Logger logger;
  std::shared_ptr<EmulatorCA> ca;
  // Applies when the configuration gives no usable period; Start may replace it before serving
  // begins.
  base::Duration intermediate_validity = std::chrono::hours(24 * 30);
  std::shared_ptr<runtime::Server> server;
  base::CancelFunc stop;
  std::thread thread;

  // One requested intermediate. Its status goes from REQUESTED through PENDING to ISSUED as the
  // client polls, or is FAILED from the outset.
  struct Issuance {
    std::string status;
    int polls_left = 0;
    // Filled at the time of the request, even if the status is not yet ISSUED; IssuanceJson holds
    // it back until then.
    std::vector<uint8_t> der;
    std::string common_name;
    bool failed = false;
    std::string key_pair_id;  // pkcs11KeyPairIdentifier of the request
    uint64_t sequence = 0;    // order of the requests
  };

  // Not recursive: a method that holds it must not call another one that takes it.
  mutable std::mutex mu;
  std::deque<Fault> faults;                                   // guarded by mu
  int stalled = 0;                                            // guarded by mu
  std::map<std::string, base::TimePoint> tokens;              // guarded by mu
  std::map<std::string, Issuance> issuances;                  // guarded by mu
  uint64_t requested = 0;                                     // guarded by mu
  std::vector<std::pair<std::string, std::string>> inactive;  // guarded by mu
  int token_exchanges = 0;                                    // guarded by mu
  std::vector<ReceivedStatistics> statistics;                 // guarded by mu
  std::vector<std::string> cleanups;                          // guarded by mu
  std::vector<ReceivedRequest> requests;                      // guarded by mu

  // Logs after Answer is done, so the status in the log is the one the client gets, faults
  // included, and a delayed request appears once its wait is over.
  HttpResponse Handle(const HttpRequest& req) {
    HttpResponse response = Answer(req);
    logger.Info("answered", "method", req.method, "path", req.path, "status", response.status);
    return response;
  }

  // Records the request, takes at most one matching fault, waits out its delay, routes the request
  // and then alters the response. The lock is released before the wait, so other requests go on
  // meanwhile, and before Route, whose handlers lock `mu` themselves.
  HttpResponse Answer(const HttpRequest& req) {
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mu);
      // Recorded before any check, so refused, delayed and unknown requests show up in Requests()
      // too.
      requests.push_back({req.method, req.path,
                          std::string(req.headers.Get("Authorization").value_or("")),
                          std::string(req.headers.Get("User-Agent").value_or("")), req.body});
      // The fault injected first wins. An empty path is a prefix of every path and an empty method
      // matches each one, so such a fault hits whatever comes next.
      for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (!req.path.starts_with(it->path)) continue;
        if (!it->method.empty() && it->method != req.method) continue;
        // Copied because the next line may erase the original. A fault with count 2 serves two
        // requests and is removed with the second.
        fault = *it;
        if (--it->count <= 0) faults.erase(it);
        break;
      }
      // Counted under the same lock that took the fault, so a test that sees the fault consumed
      // also sees the request as stalled.
      if (fault && fault->delay > base::Duration::zero()) ++stalled;
    }
    if (fault && fault->delay > base::Duration::zero()) {
      const bool cancelled = req.context.WaitFor(fault->delay);
      {
        std::lock_guard lock(mu);
        --stalled;
      }
      // A request cancelled during its delay is not routed, so it changes no tokens or issuances.
      if (cancelled) return Json(503, json::object());
    }
    // The request is carried out in full before the fault touches the answer. A POST that is told
    // to fail with status 500 has still stored its issuance, as when a real answer is lost on the
    // way back.
    HttpResponse response = Route(req);
    if (!fault) return response;
    ApplyFault(*fault, response);
    return response;
  }

  HttpResponse Route(const HttpRequest& req) {
    // Comes before the token check, since this is where a client without a token gets one.
    if (req.method == "POST" && req.path == "/v1/oauth/token/serviceaccount") return Token(req);
    if (!Authorized(req)) {
      return BundleError(401, 10401, "invalid or expired access token");
    }
    if (req.method == "GET" && req.path == "/v1/distributedissuers/configurations/sa") {
      HttpResponse r;
      r.headers.Set("Content-Type", "application/json");
      // Sent as the text stands, without parsing, so a test can also serve a configuration that
      // does not decode.
      r.body = options.configuration.empty() ? DefaultConfiguration() : options.configuration;
      return r;
    }
    if (req.method == "GET" &&
        req.path == "/v1/distributedissuers/configurations/sa/pkcs11inactiveissuers") {
      json list = json::array();
      // Held until the response is built, because SupersededLocked needs it as well.
      std::lock_guard lock(mu);
      for (const auto& [id, key] : inactive) {
        list.push_back({{"intermediateCertificateId", id}, {"pkcs11KeyPairId", key}});
      }
      if (options.report_superseded_issuers) {
        for (const auto& [id, key] : SupersededLocked()) {
          list.push_back({{"intermediateCertificateId", id}, {"pkcs11KeyPairId", key}});
        }
      }
      return Json(200, {{"inactiveIssuers", list}});
    }
    if (req.method == "POST" &&
        req.path == "/v1/distributedissuers/configurations/sa/pkcs11issuerscleanup") {
      return Cleanup(req);
    }
    if (req.method == "POST" && req.path == kIntermediates) return Request(req);
    if (req.path.starts_with(std::string(kIntermediates) + "/")) {
      // For a path ending in "/abc/statistics", `rest` is "abc/statistics" and the ID passed on is
      // "abc".
      std::string rest = req.path.substr(kIntermediates.size() + 1);
      if (req.method == "POST" && rest.ends_with("/statistics")) {
        return Statistics(req,
                          rest.substr(0, rest.size() - std::string_view("/statistics").size()));
      }
      // An ID has no slash; longer paths fall through to the 404 below.
      if (req.method == "GET" && rest.find('/') == std::string::npos) return Retrieve(rest);
    }
    return BundleError(404, 10404, "not found", json::array({req.path}));
  }

  // REQUIRES: mu held. Issued intermediates (ID, key pair ID) that a later request for
  // the same common name superseded and whose clean-up nobody reported.
  std::vector<std::pair<std::string, std::string>> SupersededLocked() const {
    // Two passes: first the highest sequence for each common name, then the issuances below it. If
    // requests 1 and 2 both name "x", the first is listed as soon as the second is stored, even
    // while that one is still pending.
    std::map<std::string, uint64_t> latest;  // common name to the last request's sequence
    for (const auto& [id, issuance] : issuances) {
      uint64_t& last = latest[issuance.common_name];
      last = std::max(last, issuance.sequence);
    }
    std::vector<std::pair<std::string, std::string>> superseded;
    for (const auto& [id, issuance] : issuances) {
      // Failed requests are stored without a common name, so they are neither listed nor able to
      // supersede a real issuer. An issuance without a key pair ID has nothing to clean up.
      if (issuance.failed || issuance.key_pair_id.empty() ||
          issuance.sequence == latest[issuance.common_name] ||
          std::find(cleanups.begin(), cleanups.end(), id) != cleanups.end()) {
        continue;
      }
      superseded.emplace_back(id, issuance.key_pair_id);
    }
    return superseded;
  }

  // Exchanges a signed assertion for a bearer token. A missing form field reads as an empty text,
  // which fails the grant type comparison or the assertion check like any wrong value.
  HttpResponse Token(const HttpRequest& req) {
    std::map<std::string, std::string> form = ParseForm(req.body);
    if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      return Json(400, {{"error", "unsupported_grant_type"},
                        {"error_description", "grant_type must be jwt-bearer"}});
    }
    base::Status verified =
        VerifyAssertion(form["assertion"], options.client_id, options.client_public_key,
                        options.audience, base::SystemClock().Now());
    if (!verified) {
      logger.Info("refused assertion", "reason", verified.error().message());
      return Json(401,
                  {{"error", "invalid_grant"}, {"error_description", verified.error().message()}});
    }
    const std::string token = RandomHex(32);
    std::lock_guard lock(mu);
    ++token_exchanges;
    // The expiry is fixed here, so a later SetTokenLifetime affects new tokens only.
    tokens[token] = base::SystemClock().Now() + options.token_lifetime;
    const int64_t lifetime =
        std::chrono::duration_cast<std::chrono::seconds>(options.token_lifetime).count();
    return Json(200, {{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", lifetime}});
  }

  bool Authorized(const HttpRequest& req) {
    std::string_view header = req.headers.Get("Authorization").value_or("");
    if (!header.starts_with("Bearer ")) return false;
    std::lock_guard lock(mu);
    // 7 is the length of "Bearer ", so the token is the rest of the header. A token is refused
    // from the very moment of its expiry, not after it.
    auto it = tokens.find(std::string(header.substr(7)));
    return it != tokens.end() && base::SystemClock().Now() < it->second;
  }

  // Describes an issuance as the client may see it. The certificate, its fingerprint and the chain
  // stay empty until the status is ISSUED, which makes a client poll. Callers hold `mu`, as stored
  // entries can change under a concurrent poll.
  json IssuanceJson(const std::string& id, const Issuance& issuance) {
    json body = {
        {"id", id},          {"status", issuance.status}, {"commonName", issuance.common_name},
        {"certificate", ""}, {"fingerprint", ""},         {"issuerCertificates", json::array()}};
    if (issuance.status == "ISSUED") {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      // The fingerprint is the SHA-256 of the DER bytes, the same bytes that go out in base64
      // below.
      EVP_Digest(issuance.der.data(), issuance.der.size(), digest, &len, EVP_sha256(), nullptr);
      body["fingerprint"] = base::HexEncode(std::span<const uint8_t>(digest, len));
      body["certificate"] = base::Base64Encode(issuance.der);
      body["issuerCertificates"] = json::array({base::Base64Encode(ca->RootDer())});
    }
    if (issuance.failed) {
      body["errorInformation"] = {{"type", "ISSUANCE_FAILED"},
                                  {"code", 10500},
                                  {"message", "the emulator was told to fail issuance"},
                                  {"args", json::array({"emulator", 1})}};
    }
    return body;
  }

  // Answers with the new entry's ID, which the client then polls through Retrieve. The lock is
  // held from numbering to storing, so sequence numbers follow the order in which requests were
  // handled.
  HttpResponse Request(const HttpRequest& req) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("certificateSigningRequest") ||
        !body["certificateSigningRequest"].is_string()) {
      return BundleError(400, 10001, "bad request", json::array({"certificateSigningRequest"}));
    }
    Issuance issuance;
    if (body.contains("pkcs11KeyPairIdentifier") && body["pkcs11KeyPairIdentifier"].is_string()) {
      issuance.key_pair_id = body["pkcs11KeyPairIdentifier"].get<std::string>();
    }
    std::lock_guard lock(mu);
    // A request refused below still uses up its number; gaps do no harm, because the numbers are
    // only compared.
    issuance.sequence = ++requested;
    // A told failure is still a 200 answer, with status FAILED and error details in the body. The
    // signing request is not examined in this case.
    if (options.fail_issuance) {
      issuance.status = "FAILED";
      issuance.failed = true;
    } else {
      base::Result<std::vector<uint8_t>> der = ca->IssueIntermediate(
          body["certificateSigningRequest"].get<std::string>(), intermediate_validity);
      if (!der) return BundleError(400, 10002, der.error().message());
      issuance.der = std::move(*der);
      issuance.common_name = CommonName(issuance.der);
      // With 2 pending polls the client sees REQUESTED now, PENDING on the first poll and ISSUED
      // on the second; with 0 it gets the certificate at once.
      issuance.polls_left = options.pending_polls;
      issuance.status = issuance.polls_left > 0 ? "REQUESTED" : "ISSUED";
    }
    const std::string id = base::Uuid::NewV4().String();
    issuances[id] = issuance;
    return Json(200, IssuanceJson(id, issuance));
  }

  HttpResponse Retrieve(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = issuances.find(id);
    if (it == issuances.end()) {
      return BundleError(404, 10404, "intermediate certificate not found", json::array({id}));
    }
    // A reference, so the countdown below is kept in the map for the next poll.
    Issuance& issuance = it->second;
    // Settled entries are left alone: a failed one stays failed, and an issued one returns the
    // same certificate on each poll.
    if (!issuance.failed && issuance.status != "ISSUED") {
      issuance.status = --issuance.polls_left > 0 ? "PENDING" : "ISSUED";
    }
    return Json(200, IssuanceJson(id, issuance));
  }

  // Stores the three counts only when all are present and the ID is known; otherwise the report is
  // refused and leaves no trace in `statistics`.
  HttpResponse Statistics(const HttpRequest& req, const std::string& id) {
    json body = json::parse(req.body, nullptr, false);
    ReceivedStatistics received{id};
    // Covers bad JSON as well as missing or non-numeric counts, as at() and get() throw in each of
    // these cases.
    try {
      received.long_lived = body.at("longLivedCertCount").get<uint64_t>();
      received.short_lived = body.at("shortLivedCertCount").get<uint64_t>();
      received.ultra_short_lived = body.at("ultraShortLivedCertCount").get<uint64_t>();
    } catch (const std::exception&) {
      return BundleError(400, 10001, "bad request", json::array({"statistics"}));
    }
    std::lock_guard lock(mu);
    auto it = issuances.find(id);
    if (it == issuances.end()) {
      return BundleError(404, 10404, "intermediate certificate not found", json::array({id}));
    }
    statistics.push_back(received);
    return Json(200, IssuanceJson(id, it->second));
  }

  // Notes the reported IDs and takes them off the inactive list. The note in `cleanups` is also
  // what stops SupersededLocked from listing them again. Entries that are not strings are skipped,
  // and unknown IDs are recorded without an error.
  HttpResponse Cleanup(const HttpRequest& req) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("intermediateCertificateIds") ||
        !body["intermediateCertificateIds"].is_array()) {
      return BundleError(400, 10001, "bad request", json::array({"intermediateCertificateIds"}));
    }
    std::lock_guard lock(mu);
    for (const json& id : body["intermediateCertificateIds"]) {
      if (!id.is_string()) continue;
      cleanups.push_back(id.get<std::string>());
      std::erase_if(inactive,
                    [&](const auto& entry) { return entry.first == id.get<std::string>(); });
    }
    return Json(200, json::object());
  }
};

// Returns once the server is ready, or with an error after everything begun here has been stopped
// again. The steps depend on each other: the CA signs the server certificate, and the server needs
// that certificate to start.
base::Result<std::unique_ptr<Emulator>> Emulator::Start(Options options, log::Logger logger) {
  if (options.state_dir.empty()) return base::Fail("the emulator needs a state directory");
  auto state = std::make_shared<State>();
  base::Result<std::shared_ptr<EmulatorCA>> ca =
      EmulatorCA::Load(options.state_dir, "Kova emulator");
  if (!ca) return std::unexpected(ca.error());
  state->ca = *ca;
  const std::string configuration =
      options.configuration.empty() ? DefaultConfiguration() : options.configuration;
  // Each step that fails or gives no positive duration leaves the 30-day default in place, so an
  // unusable configuration does not keep the emulator from starting.
  if (auto doc = config::remote::DecodeCAIssuerConfiguration(configuration)) {
    if (auto period = base::ParseIso8601Duration(doc->sub_ca_provider.validity_period)) {
      if (auto nominal = base::NominalDuration(*period);
          nominal && *nominal > base::Duration::zero()) {
        state->intermediate_validity = *nominal;
      }
    }
  }
  // Uses options.host, so it has to come before the options are moved into the state.
  base::Result<EmulatorCA::ServerCredentials> credentials =
      state->ca->IssueServerCertificate(options.host);
  if (!credentials) return std::unexpected(credentials.error());
  state->options = std::move(options);
  state->logger = logger;
  runtime::HttpSettings settings;
  settings.host = state->options.host;
  // The state owns the server, and the server keeps the handler. A strong pointer in the handler
  // would close a circle in which neither is ever released.
  std::weak_ptr<State> weak = state;
  state->server = runtime::ServeHTTPSoverTCP(
      logger,
      [weak](const HttpRequest& req) {
        std::shared_ptr<State> s = weak.lock();
        if (!s) return Json(503, json::object());
        return s->Handle(req);
      },
      state->options.port, std::make_shared<FixedTls>(*credentials), settings);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  state->stop = cancel;
  auto server = state->server;
  // Written by the server thread and read below only after that thread has been joined, so it
  // needs no lock. It is shared because the thread may outlast this function.
  std::shared_ptr<base::Status> outcome = std::make_shared<base::Status>();
  state->thread = std::thread([server, ctx = ctx, outcome] { *outcome = server->Start(ctx); });
  // Created before the wait, so that its destructor stops and joins the thread if the server does
  // not get ready.
  auto emulator = std::unique_ptr<Emulator>(new Emulator(state));
  auto [wait_ctx, wait_cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::Status ready = server->WaitForReady(wait_ctx);
  wait_cancel();
  if (!ready) {
    // Runs the destructor, which joins the thread and so makes `outcome` final. The server's own
    // error, such as a port in use, says more than the failed wait and is returned first.
    emulator.reset();
    if (!*outcome) return std::unexpected(outcome->error());
    return std::unexpected(ready.error());
  }
  return emulator;
}

// Stops before joining, as the thread stays in the server's Start until its context is cancelled.
// A std::thread destroyed while still joinable would end the program.
Emulator::~Emulator() {
  state_->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string Emulator::BaseURL() const {
  const std::string& host = state_->options.host;
  const bool v6 = host.find(':') != std::string::npos;
  const std::string shown = host == "0.0.0.0" ? "127.0.0.1" : (v6 ? "[" + host + "]" : host);
  return base::Sprintf("https://%s:%d", shown, Port());
}

// Asks the server rather than the options, and gives 0 when the server has no port to report.
int Emulator::Port() const { return state_->server->Port().value_or(0); }
// This reference and the next point into the CA, so they must not be used after the emulator is
// destroyed.
const std::string& Emulator::RootPEM() const { return state_->ca->RootPEM(); }
const std::string& Emulator::RootPath() const { return state_->ca->RootPath(); }

// Queued behind earlier faults, which are tried first when both match a request.
void Emulator::InjectFault(Fault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(std::move(fault));
}

// Requests already waiting out a delay keep their copy of the fault and still apply it.
void Emulator::ClearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

// Adds up the uses left, not the entries: faults with counts 1 and 3 give 4. A result of 0 tells a
// test that its faults have been used.
int Emulator::PendingFaults() const {
  std::lock_guard lock(state_->mu);
  int pending = 0;
  for (const Fault& fault : state_->faults) pending += fault.count;
  return pending;
}

// Counts requests that are in their delay right now, so a test can wait until one is held before
// it acts.
int Emulator::StalledRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->stalled;
}

// Affects requests made from now on; issuances already stored keep their outcome.
void Emulator::SetFailIssuance(bool fail) {
  std::lock_guard lock(state_->mu);
  state_->options.fail_issuance = fail;
}

void Emulator::SetTokenLifetime(base::Duration lifetime) {
  std::lock_guard lock(state_->mu);
  state_->options.token_lifetime = lifetime;
}

// The entry stays on the inactive list until a client reports its certificate ID as cleaned up.
void Emulator::AddInactiveIssuer(std::string certificate_id, std::string key_pair_id) {
  std::lock_guard lock(state_->mu);
  state_->inactive.emplace_back(std::move(certificate_id), std::move(key_pair_id));
}

int Emulator::TokenExchanges() const {
  std::lock_guard lock(state_->mu);
  return state_->token_exchanges;
}

// Like the two accessors below, returns a copy made under the lock, so the caller can read it
// while requests go on adding entries.
std::vector<ReceivedStatistics> Emulator::Statistics() const {
  std::lock_guard lock(state_->mu);
  return state_->statistics;
}

std::vector<std::string> Emulator::Cleanups() const {
  std::lock_guard lock(state_->mu);
  return state_->cleanups;
}

std::vector<ReceivedRequest> Emulator::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace morwick::fakes::kova
