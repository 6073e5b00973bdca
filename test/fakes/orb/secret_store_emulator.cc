/*
 * Serves logins and secret reads over HTTPS from the maps in its options. A client first posts a
 * JWT and a role to the login path, which puts a fresh token into State; later GETs must carry
 * that token in X-Vault-Token before Route looks up the path. The token set and the login count
 * change while it runs and are guarded by a mutex, whereas the options stay fixed after Start and
 * are read without it.
 */
#include "secret_store_emulator.h"

#include <openssl/rand.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "emulator_pki.h"
#include "https_server.h"

namespace morwick::fakes::orb {
namespace {

using nlohmann::json;
using runtime::HttpRequest;
using runtime::HttpResponse;

// An empty list still gives a body, {"errors": []}, which is what an unknown path gets with its
// 404.
HttpResponse Errors(int status, std::vector<std::string> errors) {
  return Reply(status, {{"errors", errors}});
}

}  // namespace

struct SecretStoreEmulator::State {
  SecretStoreOptions options;
  log::Logger logger;
  std::shared_ptr<kova::EmulatorCA> ca;
  std::unique_ptr<HttpsServer> server;
  mutable std::mutex mu;
  std::set<std::string> tokens;  // guarded by mu
  int logins = 0;                // guarded by mu

  HttpResponse Handle(const HttpRequest& req) {
    HttpResponse response = Route(req);
    logger.Info("answered", "method", req.method, "path", req.path, "status", response.status);
    return response;
  }

  HttpResponse Route(const HttpRequest& req) {
    if (!req.path.starts_with("/v1/")) return Errors(404, {});
    const std::string path = req.path.substr(4);
    // Tested before the token check, since a client has no token until it has logged in. With the
    // default auth path, "/v1/auth/jwt/login" is cut to "auth/jwt/login" and matches.
    if (req.method == "POST" && path == options.auth_path + "/login") return Login(req);
    if (req.method != "GET") return Errors(405, {"unsupported operation"});
    {
      std::lock_guard lock(mu);
      if (!tokens.contains(std::string(req.headers.Get("X-Vault-Token").value_or("")))) {
        return Errors(403, {"permission denied"});
      }
    }
    // A path present in both maps is answered from kv. Its values sit one level deeper than those
    // of ldap, under data.data beside the metadata.
    if (auto it = options.kv.find(path); it != options.kv.end()) {
      return Reply(200, {{"data", {{"data", it->second}, {"metadata", {{"version", 1}}}}}});
    }
    if (auto it = options.ldap.find(path); it != options.ldap.end()) {
      return Reply(200, {{"data", it->second}, {"lease_duration", 3600}});
    }
    return Errors(404, {});
  }

  HttpResponse Login(const HttpRequest& req) {
    const json body = json::parse(req.body, nullptr, false);
    // The order matters: operator[] on a const json requires the key to exist, and is_object also
    // rules out the discarded value of a failed parse.
    if (!body.is_object() || !body.contains("jwt") || !body.contains("role") ||
        !body["jwt"].is_string() || !body["role"].is_string()) {
      return Errors(400, {"missing jwt or role"});
    }
    auto it = options.jwts.find(body["role"].get<std::string>());
    if (it == options.jwts.end()) {
      return Errors(400,
                    {base::Sprintf("role %q could not be found", body["role"].get<std::string>())});
    }
    if (it->second != body["jwt"].get<std::string>()) {
      return Errors(400, {"error validating token: invalid signature"});
    }
    std::vector<uint8_t> raw(24);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    const std::string token = "hvs." + base::HexEncode(raw);
    // Taken after the checks, so a refused login changes neither the set nor the count. Tokens
    // stay in the set as long as State lives; lease_duration is just reported.
    std::lock_guard lock(mu);
    tokens.insert(token);
    ++logins;
    return Reply(200, {{"auth", {{"client_token", token}, {"lease_duration", 3600}}}});
  }
};

base::Result<std::unique_ptr<SecretStoreEmulator>> SecretStoreEmulator::Start(
    SecretStoreOptions options, log::Logger logger) {
  if (options.state_dir.empty()) return base::Fail("the emulator needs a state directory");
  auto state = std::make_shared<State>();
  base::Result<std::shared_ptr<kova::EmulatorCA>> ca =
      kova::EmulatorCA::Load(options.state_dir, "ORB emulator");
  if (!ca) return std::unexpected(ca.error());
  state->ca = *ca;
  state->options = std::move(options);
  state->logger = logger;
  // Weak because State owns the server that holds this callback; a shared_ptr would keep both
  // alive for good.
  std::weak_ptr<State> weak = state;
  base::Result<std::unique_ptr<HttpsServer>> server = HttpsServer::Start(
      logger,
      [weak](const HttpRequest& req) {
        std::shared_ptr<State> s = weak.lock();
        if (!s) return Errors(503, {"stopping"});
        return s->Handle(req);
      },
      state->options.host, state->options.port, *state->ca);
  if (!server) return std::unexpected(server.error());
  state->server = std::move(*server);
  return std::unique_ptr<SecretStoreEmulator>(new SecretStoreEmulator(state));
}

// Stops the server while state_ still holds State, so that a request with the last reference
// cannot destroy the server from its own callback.
SecretStoreEmulator::~SecretStoreEmulator() { state_->server.reset(); }

std::string SecretStoreEmulator::BaseURL() const { return state_->server->BaseURL(); }
const std::string& SecretStoreEmulator::RootPEM() const { return state_->ca->RootPEM(); }

int SecretStoreEmulator::Logins() const {
  std::lock_guard lock(state_->mu);
  return state_->logins;
}

}  // namespace morwick::fakes::orb
