// A small ACME client for the protocol tests: signs requests (flattened JWS with
// "nonce", "url" and "jwk" or "kid") with a key made by OpenSSL and sends them to a
// Server's handler in-process, or through any transport (the end-to-end tests send
// them over HTTPS to the replicas of `morwick run`).
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "acme/server.h"
#include "auth/ecdsa_signature.h"
#include "auth/jwk.h"
#include "base/base64.h"
#include "keys/public_key.h"
#include "runtime/http.h"
#include "testing/csr.h"

namespace morwick::acme::testing {

using Json = nlohmann::json;

inline std::string B64(std::string_view data) {
  return base::Base64Encode(data, base::kRawUrlBase64);
}

// A key and the JWS algorithm it signs with.
class AccountKey {
 public:
  // "P256" (ES256), "P384" (ES384), "ED25519" (EdDSA), "RSA2048" (RS256).
  explicit AccountKey(const std::string& kind) : key_(morwick::testing::NewKey(kind)) {
    if (kind == "P256") alg_ = "ES256", coordinate_ = 32;
    if (kind == "P384") alg_ = "ES384", coordinate_ = 48;
    if (kind == "ED25519") alg_ = "EdDSA";
    if (kind.starts_with("RSA")) alg_ = "RS256";
  }
  const std::string& alg() const { return alg_; }
  EVP_PKEY* pkey() const { return key_.get(); }
  keys::PublicKey Public() const { return keys::PublicKey::Share(key_.get()); }
  Json JWK() const { return *auth::PublicJWK(Public()); }

  std::string Sign(std::string_view input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const EVP_MD* md = alg_ == "EdDSA" ? nullptr : alg_ == "ES384" ? EVP_sha384() : EVP_sha256();
    EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key_.get());
    size_t size = 0;
    EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::vector<uint8_t> sig(size);
    EVP_DigestSign(ctx.get(), sig.data(), &size,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(size);
    if (coordinate_ != 0) sig = *auth::EcdsaDerToRaw(sig, coordinate_);
    return std::string(sig.begin(), sig.end());
  }

 private:
  morwick::testing::PkeyPtr key_;
  std::string alg_;
  size_t coordinate_ = 0;
};

// A flattened JWS of `payload` (nullopt: empty, POST-as-GET) under `header`.
inline Json SignedBody(const AccountKey& key, const Json& header,
                       const std::optional<Json>& payload) {
  const std::string protected_part = B64(header.dump());
  const std::string payload_part = payload ? B64(payload->dump()) : "";
  const std::string signature = key.Sign(protected_part + "." + payload_part);
  return {{"protected", protected_part}, {"payload", payload_part}, {"signature", B64(signature)}};
}

// The External Account Binding of `account_key` for the key ID and HMAC key.
inline Json Binding(const AccountKey& account_key, const std::string& kid,
                    const std::vector<uint8_t>& hmac_key, const std::string& url) {
  const std::string protected_part = B64(Json{{"alg", "HS256"}, {"kid", kid}, {"url", url}}.dump());
  const std::string payload_part = B64(account_key.JWK().dump());
  const std::string input = protected_part + "." + payload_part;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), hmac_key.data(), static_cast<int>(hmac_key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  return {{"protected", protected_part},
          {"payload", payload_part},
          {"signature", B64(std::string(reinterpret_cast<char*>(mac), size))}};
}

struct Reply {
  int status = 0;
  std::string content_type;
  std::string location;
  std::string body;
  Json json;                       // the body parsed, null when it is not JSON
  std::vector<std::string> links;  // the Link header fields
};

// Delivers a request (whose target is a path) and returns the answer.
using Transport = std::function<runtime::HttpResponse(const runtime::HttpRequest&)>;

// Talks to a server as one account.
class Client {
 public:
  // The server reached at `base_url` ("https://host:port") through `transport`.
  Client(std::string base_url, Transport transport, std::string policy, std::string kind = "P256")
      : base_url_(std::move(base_url)),
        transport_(std::move(transport)),
        policy_(std::move(policy)),
        key_(kind) {}
  // `server`'s handler, in-process.
  Client(std::shared_ptr<Server> server, std::string policy, std::string kind = "P256")
      : Client(
            server->BaseURL(),
            [server](const runtime::HttpRequest& request) { return server->Handle(request); },
            std::move(policy), std::move(kind)) {}

  std::string Base() const { return base_url_ + "/acme/" + policy_; }
  std::string Path(const std::string& url) const { return url.substr(base_url_.size()); }
  const AccountKey& key() const { return key_; }
  std::string& account_url() { return account_url_; }

  Reply Send(const std::string& method, const std::string& path, const std::string& body,
             const std::string& content_type = "application/jose+json") {
    runtime::HttpRequest request;
    request.method = method;
    request.target = request.path = path;
    request.body = body;
    request.remote_address = "192.0.2.1:40000";
    if (!content_type.empty()) request.headers.Set("Content-Type", content_type);
    runtime::HttpResponse response = transport_(request);
    const std::vector<std::string_view> links = response.headers.Values("Link");
    Reply reply{response.status,
                std::string(response.headers.Get("Content-Type").value_or("")),
                std::string(response.headers.Get("Location").value_or("")),
                response.body,
                Json::parse(response.body, nullptr, false),
                {links.begin(), links.end()}};
    if (reply.json.is_discarded()) reply.json = nullptr;
    if (auto nonce = response.headers.Get("Replay-Nonce")) nonce_ = std::string(*nonce);
    return reply;
  }

  // Drops the nonce kept from the last answer (after the clock has moved past it).
  void ForgetNonce() { nonce_.clear(); }

  std::string Nonce() {
    if (nonce_.empty()) Send("HEAD", "/acme/" + policy_ + "/new-nonce", "");
    std::string nonce = nonce_;
    nonce_.clear();
    return nonce;
  }

  // A POST of `payload` to `url` signed with "kid" (or "jwk" when `with_jwk`).
  Reply Post(const std::string& url, const std::optional<Json>& payload, bool with_jwk = false,
             const Json& header_changes = Json::object()) {
    Json header = {{"alg", key_.alg()}, {"nonce", Nonce()}, {"url", url}};
    if (with_jwk) {
      header["jwk"] = key_.JWK();
    } else {
      header["kid"] = account_url_;
    }
    header.update(header_changes);
    for (auto it = header_changes.begin(); it != header_changes.end(); ++it) {
      if (it.value().is_null()) header.erase(it.key());
    }
    return Send("POST", Path(url), SignedBody(key_, header, payload).dump());
  }

  Reply NewAccount(const std::optional<Json>& binding) {
    Json payload = {{"termsOfServiceAgreed", true}};
    if (binding) payload["externalAccountBinding"] = *binding;
    Reply reply = Post(Base() + "/new-account", payload, /*with_jwk=*/true);
    if (reply.status == 201 || reply.status == 200) account_url_ = reply.location;
    return reply;
  }

 private:
  std::string base_url_;
  Transport transport_;
  std::string policy_;
  AccountKey key_;
  std::string nonce_;
  std::string account_url_;
};

}  // namespace morwick::acme::testing
