/*
 * Answers the platform's HTTP calls from maps held in memory, behind an HTTPS server that
 * Emulator::Start sets up. A request enters at State::Handle, which records it and picks a fault,
 * then goes to Route, which serves token exchanges first and checks the bearer token before it
 * dispatches to the other handlers. Handlers and public setters share one State, whose changing
 * parts sit behind one non-recursive mutex, so a method that holds it must not call one that takes
 * it. A certificate goes from Request through pending answers to issue in Retrieve; Reset clears
 * one not yet issued.
 */
#include "orb_emulator.h"

#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "base/base64.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/uuid.h"
#include "emulator_pki.h"
#include "https_server.h"
#include "pki/pem.h"

namespace morwick::fakes::orb {
namespace {

using nlohmann::json;
using runtime::HttpRequest;
using runtime::HttpResponse;

// Two hex digits come from each byte, so the 24 bytes used for tokens give 48 characters.
std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> buf(bytes);
  RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  return base::HexEncode(buf);
}

// ORB writes GUIDs in braces, upper case.
std::string NewGUID() {
  std::string id = base::Uuid::NewV4().String();
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "{" + id + "}";
}

// Returns null for a missing key and also for a body that is not an object, which includes the
// discarded value that json::parse gives for bad JSON, so callers need not check the body first.
// The pointer refers into `body` and must not outlive it.
const json* Member(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// A member of another type reads like a missing one: {"jwt": 5} gives an empty text instead of an
// exception.
std::string Text(const json& body, const char* key) {
  const json* value = Member(body, key);
  return value && value->is_string() ? value->get<std::string>() : "";
}

// An RFC 3339 time with seconds and a zone ("Z" or ±hh:mm), fractions of a second
// ignored.
std::optional<base::TimePoint> ParseRFC3339(const std::string& text) {
  std::tm tm{};
  // strptime returns the first character it did not consume, so `rest` starts at the fraction or
  // the zone.
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  while (*rest == '.' || std::isdigit(static_cast<unsigned char>(*rest))) ++rest;
  long offset = 0;
  const std::string zone(rest);
  if (zone != "Z" && zone != "z") {
    int hours = 0, minutes = 0;
    char sign = 0, end = 0;
    // The fourth conversion catches trailing text: "+02:00" fills three fields and passes, while
    // "+02:00x" fills four and "+02" only two, and both are refused.
    if (std::sscanf(zone.c_str(), "%c%2d:%2d%c", &sign, &hours, &minutes, &end) != 3 ||
        (sign != '+' && sign != '-')) {
      return std::nullopt;
    }
    offset = (sign == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
  }
  // timegm takes the fields as UTC whatever the local time zone, and subtracting the offset gives
  // the instant: 2030-01-01T12:00:00+02:00 has offset 7200 and becomes 10:00 UTC.
  return base::TimePoint(std::chrono::seconds(timegm(&tm) - offset));
}

// The end date a request asks for: the value of its "Specific End Date" attribute,
// with or without the CA prefix that issuer hints put in front ("Microsoft CA:...").
// Empty when none is asked for; an error text when the date cannot be read.
std::variant<std::monostate, base::TimePoint, std::string> RequestedEndDate(const json& body) {
  const json* attributes = Member(body, "CASpecificAttributes");
  if (!attributes || !attributes->is_array()) return std::monostate{};
  for (const json& attribute : *attributes) {
    const std::string name = Text(attribute, "Name");
    // The first attribute with a matching name decides, even when its value cannot be read; later
    // ones are not looked at. An element that is not an object has an empty name and is passed
    // over.
    if (name != "Specific End Date" && !name.ends_with(":Specific End Date")) continue;
    const std::string value = Text(attribute, "Value");
    if (std::optional<base::TimePoint> end = ParseRFC3339(value)) return *end;
    return name + " " + value + " is not a valid date";
  }
  return std::monostate{};
}

}  // namespace

// Returned as text because SetZonePolicy takes and stores policies as text; CheckPolicy parses it
// again.
std::string OpenZonePolicy() {
  return json{{"KeyPair",
               {{"KeyAlgorithm", {{"Locked", false}, {"Value", ""}}},
                {"KeySize", {{"Locked", false}, {"Value", 0}}},
                {"EllipticCurve", {{"Locked", false}, {"Value", ""}}}}},
              {"SubjAltNameDnsAllowed", true},
              {"SubjAltNameIpAllowed", true},
              {"SubjAltNameEmailAllowed", true},
              {"SubjAltNameUriAllowed", true},
              {"WhitelistedDomains", json::array()},
              {"WildcardsAllowed", true}}
      .dump();
}

struct Emulator::State {
  // Fixed once Start has filled it, except for pending_polls, which SetPendingPolls changes under
  // mu. That is why accounts, client IDs, JWTs and fixed access tokens are read without the lock.
  Options options;
  log::Logger logger;
  std::shared_ptr<kova::EmulatorCA> ca;
  std::unique_ptr<HttpsServer> server;

  struct Object {
    std::string guid;
    std::string class_name;
    std::string generic_yaml;  // Generic Credential only
  };
  // An entry with an empty csr is one that Reset cleared: its DN stays in the map, but Retrieve
  // reports it as not found until Request fills it again.
  struct Certificate {
    std::string csr;
    std::optional<base::TimePoint> end_date;  // asked for by the request
    int polls_left = 0;
    std::string issued_pem;  // empty until issued
  };

  mutable std::mutex mu;
  std::map<std::string, Object> objects;                // guarded by mu
  std::map<std::string, std::string> zones;             // policy JSON; guarded by mu
  std::map<std::string, Certificate> certificates;      // guarded by mu
  std::map<std::string, std::string> tokens;            // token → account; guarded by mu
  // Has the same keys as tokens, because Token writes both under one lock.
  std::map<std::string, base::TimePoint> token_expiry;  // guarded by mu
  std::deque<Fault> faults;                             // guarded by mu
  std::vector<ReceivedRequest> requests;                // guarded by mu
  std::string request_error;                            // guarded by mu
  int token_exchanges = 0;                              // guarded by mu

  // The fault is chosen before routing but applied after it, so a faulted request still has its
  // effect: a token is registered or a certificate stored whatever the fault does to the answer.
  // The logged status is the one from before the fault.
  HttpResponse Handle(const HttpRequest& req) {
    std::optional<Fault> fault;
    {
      // The lock ends with this block because the handlers take mu themselves, and because a
      // delayed request must not hold up the others.
      std::lock_guard lock(mu);
      requests.push_back({req.method, req.path,
                          std::string(req.headers.Get("Authorization").value_or("")), req.body});
      for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (!req.path.starts_with(it->path)) continue;
        // Copied, since the entry may be erased on the next line. With count 2, the first match
        // leaves 1 and the second leaves 0 and removes the entry. At most one fault, the earliest
        // injected that matches, applies to a request; the loop must end here because erase
        // invalidates the iterator.
        fault = *it;
        if (--it->count <= 0) faults.erase(it);
        break;
      }
    }
    if (fault && fault->delay > base::Duration::zero()) {
      // When WaitFor returns true the request ends before Route, so it changes nothing beyond the
      // request record and the fault's count.
      if (req.context.WaitFor(fault->delay)) return Reply(503, json::object());
    }
    HttpResponse response = Route(req);
    logger.Info("answered", "method", req.method, "path", req.path, "status", response.status);
    if (!fault) return response;
    ApplyFault(*fault, response);
    return response;
  }

  HttpResponse Route(const HttpRequest& req) {
    if (req.method != "POST" && req.method != "GET") return Reply(405, json::object());
    // The false argument turns bad JSON into a discarded value instead of an exception. It is
    // refused further down and not here, because Identity/Self does not need a body.
    const json body = json::parse(req.body, nullptr, false);
    if (req.path == "/qorauth/authorize/oauth" || req.path == "/qorauth/authorize/jwt") {
      return Token(req.path, body);
    }
    if (!req.path.starts_with("/qorsdk/")) return Reply(404, {{"Error", "not found"}});
    std::optional<Account> account = Authorized(req);
    if (!account) {
      const std::string header(req.headers.Get("Authorization").value_or(""));
      // "Bearer " takes 7 characters, so a header longer than 13 has a token of at least 7 and
      // shows its first six: "Bearer abcdefgh" gives "abcdef...". A shorter header shows "(none)".
      const std::string shown = header.size() > 13 ? header.substr(7, 6) + "..." : "(none)";
      return Reply(401, {{"error", "invalid_token"},
                         {"error_description", "Token " + shown + " not found"}});
    }
    const std::string path = req.path.substr(std::string_view("/qorsdk/").size());
    // Stands before the method and body check so that a GET without a body is answered.
    if (path == "Identity/Self") return Identity(*account);
    if (req.method != "POST" || body.is_discarded()) {
      return Reply(400, {{"error", "invalid_request"}, {"error_description", "bad request body"}});
    }
    if (path == "Config/DnToGuid") return DnToGuid(body);
    if (path == "credentials/retrieve") return Credential(*account, body);
    if (path == "certificates/checkpolicy") return CheckPolicy(body);
    if (path == "certificates/reset") return Reset(body);
    if (path == "certificates/request") return Request(body);
    if (path == "certificates/retrieve") return Retrieve(body);
    return Reply(404, {{"Error", "not found"}});
  }

  std::optional<Account> FindAccount(const std::string& name) const {
    for (const Account& account : options.accounts) {
      if (account.username == name) return account;
    }
    return std::nullopt;
  }

  // The client ID is checked first, so an unregistered client gets invalid_client even with a good
  // password. An unknown user, a wrong password, an unregistered JWT and a JWT for a name missing
  // from the accounts share one answer.
  HttpResponse Token(const std::string& path, const json& body) {
    const std::string client_id = Text(body, "client_id");
    if (!options.client_ids.empty() &&
        std::ranges::find(options.client_ids, client_id) == options.client_ids.end()) {
      return Reply(400, {{"error", "invalid_client"},
                         {"error_description", "client_id " + client_id + " is not registered"}});
    }
    std::optional<Account> account;
    if (path.ends_with("/jwt")) {
      auto it = options.jwts.find(Text(body, "jwt"));
      if (it != options.jwts.end()) account = FindAccount(it->second);
    } else {
      std::optional<Account> named = FindAccount(Text(body, "username"));
      if (named && named->password == Text(body, "password")) account = named;
    }
    if (!account) {
      return Reply(400, {{"error", "invalid_grant"},
                         {"error_description", "Username, password or token is not valid"}});
    }
    const std::string token = RandomHex(24);
    const base::TimePoint expiry = base::SystemClock().Now() + options.token_lifetime;
    std::lock_guard lock(mu);
    ++token_exchanges;
    tokens[token] = account->username;
    token_expiry[token] = expiry;
    // The answer gives the expiry as an absolute time in seconds since the epoch, not as a
    // remaining lifetime.
    const int64_t expires =
        std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
    // The refresh token is random text that is not stored; no handler here accepts it.
    return Reply(200, {{"access_token", token},
                       {"expires", expires},
                       {"identity", "local:" + account->username},
                       {"refresh_token", RandomHex(24)},
                       {"scope", Text(body, "scope")},
                       {"token_type", "Bearer"}});
  }

  // Fixed tokens are looked up first and do not expire; exchanged ones are refused from the exact
  // moment of expiry. Either kind must lead to a name in options.accounts, or the caller gets 401.
  std::optional<Account> Authorized(const HttpRequest& req) {
    std::string_view header = req.headers.Get("Authorization").value_or("");
    if (!header.starts_with("Bearer ")) return std::nullopt;
    const std::string token(header.substr(7));
    if (auto it = options.access_tokens.find(token); it != options.access_tokens.end()) {
      return FindAccount(it->second);
    }
    std::lock_guard lock(mu);
    auto it = tokens.find(token);
    if (it == tokens.end() || base::SystemClock().Now() >= token_expiry[token]) return std::nullopt;
    return FindAccount(it->second);
  }

  HttpResponse Identity(const Account& account) {
    return Reply(200, {{"Identities",
                        json::array({{{"FullName", "CN=" + account.username},
                                      {"Name", account.username},
                                      {"Prefix", "local"},
                                      {"PrefixedName", "local:" + account.username},
                                      {"PrefixedUniversal", "local:{" + account.username + "}"},
                                      {"Type", 1},
                                      {"Universal", "{" + account.username + "}"}}})}});
  }

  // An unknown DN still gets HTTP 200; the failure shows in Result, 400 instead of 1.
  HttpResponse DnToGuid(const json& body) {
    std::lock_guard lock(mu);
    auto it = objects.find(Text(body, "ObjectDN"));
    if (it == objects.end()) return Reply(200, {{"GUID", ""}, {"ClassName", ""}, {"Result", 400}});
    return Reply(200,
                 {{"GUID", it->second.guid}, {"ClassName", it->second.class_name}, {"Result", 1}});
  }

  // A DN of another class is answered like a missing one. A limited account receives the value
  // too, and just the Result differs.
  HttpResponse Credential(const Account& account, const json& body) {
    std::lock_guard lock(mu);
    auto it = objects.find(Text(body, "CredentialPath"));
    if (it == objects.end() || it->second.class_name != "Generic Credential") {
      return Reply(200, {{"Description", ""}, {"FriendlyName", ""}, {"Result", 400}});
    }
    const std::string value = base::Base64Encode(it->second.generic_yaml);
    return Reply(200, {{"Description", "Morwick configuration"},
                       {"FriendlyName", "Generic"},
                       {"Values",
                        json::array({{{"Name", "Generic"}, {"Type", "string"}, {"Value", value}}})},
                       {"Result", account.master_admin ? 1 : 7}});
  }

  HttpResponse CheckPolicy(const json& body) {
    const std::string dn = Text(body, "PolicyDN");
    std::lock_guard lock(mu);
    auto it = zones.find(dn);
    if (it == zones.end()) {
      return Reply(400, {{"Error", "PolicyDN: " + dn + " does not exist"}});
    }
    // Parsed so that the policy is nested in the answer as JSON and not as a quoted string.
    return Reply(200, {{"Policy", json::parse(it->second, nullptr, false)}, {"Error", ""}});
  }

  static std::string NotFound(const std::string& dn) {
    return "Certificate " + dn +
           " does not exist or you do not have sufficient rights to the object.";
  }

  HttpResponse Reset(const json& body) {
    const std::string dn = Text(body, "CertificateDN");
    std::lock_guard lock(mu);
    auto it = certificates.find(dn);
    if (it == certificates.end()) return Reply(400, {{"Error", NotFound(dn)}});
    // Just a certificate that was requested and not yet issued can be reset. A second reset in a
    // row finds the csr empty and is refused here, while an unknown DN was already refused above.
    if (!it->second.issued_pem.empty() || it->second.csr.empty()) {
      return Reply(
          400, {{"Error", "Reset is not completed. No reset is required for the certificate."}});
    }
    it->second = Certificate{};
    return Reply(200, {{"ProcessingResetCompleted", true}});
  }

  // The checks come before the first write, so a refused request leaves an earlier certificate at
  // the same DN as it was. A request error set by the test wins over the other refusals.
  HttpResponse Request(const json& body) {
    const std::string policy_dn = Text(body, "PolicyDN");
    const std::string name = Text(body, "ObjectName");
    const std::string csr = Text(body, "PKCS10");
    std::lock_guard lock(mu);
    if (!request_error.empty()) return Reply(400, {{"Error", request_error}});
    if (!zones.contains(policy_dn)) {
      return Reply(400, {{"Error", "PolicyDN: " + policy_dn + " does not exist"}});
    }
    if (name.empty() || csr.empty()) {
      return Reply(400, {{"Error", "ObjectName and PKCS10 are required"}});
    }
    Certificate cert;
    cert.csr = csr;
    const auto end_date = RequestedEndDate(body);
    if (const auto* error = std::get_if<std::string>(&end_date))
      return Reply(400, {{"Error", *error}});
    if (const auto* end = std::get_if<base::TimePoint>(&end_date)) {
      if (*end <= base::SystemClock().Now()) {
        return Reply(400, {{"Error", "the requested end date is in the past"}});
      }
      cert.end_date = *end;
    }
    cert.polls_left = options.pending_polls;
    const std::string dn = policy_dn + "\\" + name;
    // A repeated request replaces the earlier entry, issued certificate included, and starts the
    // pending count again. The object, and with it the GUID, is kept: policy "\Policy\A" and name
    // "web" give "\Policy\A\web" both times.
    certificates[dn] = cert;
    if (!objects.contains(dn)) objects[dn] = {NewGUID(), "X509 Certificate", ""};
    return Reply(200, {{"CertificateDN", dn}, {"Guid", objects[dn].guid}});
  }

  // With pending_polls 1, the first call answers 202 and the second issues. The lock is held while
  // the CA issues, so two concurrent calls cannot issue twice, and later calls return the stored
  // certificate.
  HttpResponse Retrieve(const json& body) {
    const std::string dn = Text(body, "CertificateDN");
    std::lock_guard lock(mu);
    auto it = certificates.find(dn);
    if (it == certificates.end() || it->second.csr.empty()) {
      return Reply(400, {{"Error", NotFound(dn)}});
    }
    Certificate& cert = it->second;
    if (cert.issued_pem.empty() && cert.polls_left > 0) {
      --cert.polls_left;
      return Reply(202, {{"Stage", 500}, {"Status", "Pending"}});
    }
    if (cert.issued_pem.empty()) {
      // Counted from the moment of issue, so the time spent pending shortens the lifetime and the
      // certificate still ends at the requested date.
      const base::Duration validity = cert.end_date ? *cert.end_date - base::SystemClock().Now()
                                                    : options.intermediate_validity;
      base::Result<std::vector<uint8_t>> der = ca->IssueIntermediate(cert.csr, validity);
      if (!der) {
        // Nothing is stored on failure, so the next retrieval tries to issue again.
        return Reply(400, {{"Stage", 500}, {"Status", "Failed: " + der.error().message()}});
      }
      cert.issued_pem = pki::EncodePem("CERTIFICATE", *der);
    }
    std::string pem = cert.issued_pem;
    // Member is asked first because operator[] on a const json requires the key to exist. The
    // order matters only when the chain is included as well.
    const bool root_first = Member(body, "RootFirstOrder") && body["RootFirstOrder"] == true;
    if (Member(body, "IncludeChain") && body["IncludeChain"] == true) {
      pem = root_first ? ca->RootPEM() + pem : pem + ca->RootPEM();
    }
    return Reply(200, {{"CertificateData", base::Base64Encode(pem)},
                       {"Filename", "certificate.pem"},
                       {"Format", "base64"}});
  }
};

base::Result<std::unique_ptr<Emulator>> Emulator::Start(Options options, log::Logger logger) {
  if (options.state_dir.empty()) return base::Fail("the emulator needs a state directory");
  auto state = std::make_shared<State>();
  base::Result<std::shared_ptr<kova::EmulatorCA>> ca =
      kova::EmulatorCA::Load(options.state_dir, "ORB emulator");
  if (!ca) return std::unexpected(ca.error());
  state->ca = *ca;
  // Filled before the server starts, since the callback may read the options as soon as it can be
  // called.
  state->options = std::move(options);
  state->logger = logger;
  // State owns the server and the server holds the callback, so a shared_ptr in the callback would
  // form a cycle and keep both alive. The lock in the callback keeps State alive for the length of
  // one request.
  std::weak_ptr<State> weak = state;
  base::Result<std::unique_ptr<HttpsServer>> server = HttpsServer::Start(
      logger,
      [weak](const HttpRequest& req) {
        std::shared_ptr<State> s = weak.lock();
        if (!s) return Reply(503, json::object());
        return s->Handle(req);
      },
      state->options.host, state->options.port, *state->ca);
  if (!server) return std::unexpected(server.error());
  state->server = std::move(*server);
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<Emulator>(new Emulator(state));
}

// The server goes first, while state_ still holds State. Otherwise a request holding the last
// reference could destroy the server from inside its own callback.
Emulator::~Emulator() { state_->server.reset(); }

std::string Emulator::BaseURL() const { return state_->server->BaseURL(); }
const std::string& Emulator::RootPEM() const { return state_->ca->RootPEM(); }
const std::string& Emulator::RootPath() const { return state_->ca->RootPath(); }

// Calling this again for a DN replaces the value but keeps the GUID.
std::string Emulator::AddGenericCredential(const std::string& dn, const std::string& yaml) {
  std::lock_guard lock(state_->mu);
  State::Object& object = state_->objects[dn];
  if (object.guid.empty()) object.guid = NewGUID();
  object.class_name = "Generic Credential";
  object.generic_yaml = yaml;
  return object.guid;
}

std::string Emulator::AddObject(const std::string& dn, const std::string& class_name) {
  std::lock_guard lock(state_->mu);
  State::Object& object = state_->objects[dn];
  if (object.guid.empty()) object.guid = NewGUID();
  object.class_name = class_name;
  return object.guid;
}

// Also registers the DN as an object, so that Config/DnToGuid finds the zone that checkpolicy and
// request accept.
void Emulator::SetZonePolicy(const std::string& dn, const std::string& policy_json) {
  std::lock_guard lock(state_->mu);
  state_->zones[dn] = policy_json;
  State::Object& object = state_->objects[dn];
  if (object.guid.empty()) object.guid = NewGUID();
  object.class_name = "Policy";
}

// Applies to later requests; a certificate already requested keeps the count it copied.
void Emulator::SetPendingPolls(int polls) {
  std::lock_guard lock(state_->mu);
  state_->options.pending_polls = polls;
}

// Affects certificates/request alone; the other calls go on as before.
void Emulator::SetRequestError(const std::string& error) {
  std::lock_guard lock(state_->mu);
  state_->request_error = error;
}

void Emulator::InjectFault(Fault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults.push_back(std::move(fault));
}

// A copy taken under the lock. It includes requests that were refused or faulted, because Handle
// records before it routes.
std::vector<ReceivedRequest> Emulator::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

int Emulator::TokenExchanges() const {
  std::lock_guard lock(state_->mu);
  return state_->token_exchanges;
}

}  // namespace morwick::fakes::orb
