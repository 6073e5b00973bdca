// The JSON bodies of the services that secret-source steps call: the secret store's
// login, key-value read and LDAP credentials, and the ORB and NEB token endpoints.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "transport/json_codec.h"

namespace morwick::connection {

struct VaultLoginRequest {
  std::string jwt;
  std::string role;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("jwt", s.jwt, transport::json::kKeep);
    v("role", s.role, transport::json::kKeep);
  }
};

struct VaultAuth {
  std::string client_token;
  int64_t lease_duration = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("client_token", s.client_token, transport::json::kKeep);
    v("lease_duration", s.lease_duration, transport::json::kKeep);
  }
};
struct VaultLoginResponse {
  std::optional<VaultAuth> auth;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("auth", s.auth, transport::json::kOmitEmpty);
  }
};

// {"data": {"data": {key: text}}}: decodes itself, since the inner map has free keys.
struct VaultSecretResponse {
  std::map<std::string, std::string> data;
  static base::Result<VaultSecretResponse> FromJSON(const nlohmann::json& value);
};

struct VaultLDAPData {
  std::optional<std::string> username;
  std::optional<std::string> password;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("username", s.username, transport::json::kOmitEmpty);
    v("password", s.password, transport::json::kOmitEmpty);
  }
};
struct VaultLDAPResponse {
  VaultLDAPData data;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("data", s.data, transport::json::kKeep);
  }
};

// The secret store's error body; its text is the entries joined by "; ", or
// "<empty error>".
struct VaultError {
  std::vector<std::string> errors;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("errors", s.errors, transport::json::kKeep);
  }
  std::string String() const;
};

// The ORB token request bodies; all four keys are always written.
struct ORBJWTTokenRequest {
  std::string client_id;
  std::string scope;
  std::string jwt;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("client_id", s.client_id, transport::json::kKeep);
    v("scope", s.scope, transport::json::kKeep);
    v("jwt", s.jwt, transport::json::kKeep);
  }
};
struct ORBPasswordTokenRequest {
  std::string client_id;
  std::string scope;
  std::string username;
  std::string password;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("client_id", s.client_id, transport::json::kKeep);
    v("scope", s.scope, transport::json::kKeep);
    v("username", s.username, transport::json::kKeep);
    v("password", s.password, transport::json::kKeep);
  }
};

// The ORB token answer (`OAuthResponse`).
struct ORBOAuthResponse {
  std::string access_token;
  int64_t expires = 0;  // seconds since 1970-01-01 UTC
  std::string identity;
  std::string refresh_token;
  std::string scope;
  std::string token_type;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("access_token", s.access_token, transport::json::kKeep);
    v("expires", s.expires, transport::json::kKeep);
    v("identity", s.identity, transport::json::kKeep);
    v("refresh_token", s.refresh_token, transport::json::kKeep);
    v("scope", s.scope, transport::json::kKeep);
    v("token_type", s.token_type, transport::json::kKeep);
  }
};

// The ORB token error (`OAuthResponseError`), also the error form of the platform's
// object and credential calls: "%s: %s" of both texts, one alone, or "<empty error>".
struct ORBOAuthError {
  std::string error;
  std::string error_description;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("error", s.error, transport::json::kOmitEmpty);
    v("error_description", s.error_description, transport::json::kOmitEmpty);
  }
  std::string String() const;
};

// The NEB token answer.
struct NEBOAuthResponse {
  std::string access_token;
  std::string token_type;
  int64_t expires_in = 0;  // seconds
  std::string scope;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("access_token", s.access_token, transport::json::kKeep);
    v("token_type", s.token_type, transport::json::kKeep);
    v("expires_in", s.expires_in, transport::json::kKeep);
    v("scope", s.scope, transport::json::kKeep);
  }
};

// The NEB token error: the list form {"errors": [{"code", "message"}]}, printed
// "[<code>: <message> ...]", or the single form {"error", "error_description",
// "server_time"}, printed "%s: %s"; a body with neither prints "".
struct NEBOAuthError {
  struct Item {
    int64_t code = 0;
    std::string message;
    template <class S, class V>
    static void Fields(S& s, V&& v) {
      v("code", s.code, transport::json::kKeep);
      v("message", s.message, transport::json::kKeep);
    }
  };
  std::optional<std::vector<Item>> errors;  // list form
  std::string error;                        // single form
  std::string error_description;
  int64_t server_time = 0;
  bool single = false;

  static base::Result<NEBOAuthError> FromJSON(const nlohmann::json& value);
  std::string String() const;
};

}  // namespace morwick::connection
