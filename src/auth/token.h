// Credentials as they arrive with a request, and the identities that
// authenticators make of them.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace morwick::auth {

// The raw credential of a request: a compact JWT from a bearer header, an
// instance identity document, or the empty text for callers that present none
// (Unix sockets, Kubernetes controllers). It is a secret: never log it.
using AuthenticationToken = std::string;

// A verified caller. Identity() names the caller in logs and audit records; the
// text is built by plain concatenation, without escaping.
// Thread safety: implementations are immutable after construction.
class AuthenticatedToken {
 public:
  virtual ~AuthenticatedToken() = default;
  virtual std::string Identity() const = 0;
};

// All claims of a verified JWT payload.
class JWTParsedToken : public AuthenticatedToken {
 public:
  explicit JWTParsedToken(std::map<std::string, nlohmann::json> claims)
      : claims_(std::move(claims)) {}
  // "jwt://issuer/{<iss>}/subject/{<sub>}"; a claim that is missing, empty or not
  // a JSON string reads "unknown".
  std::string Identity() const override;
  const std::map<std::string, nlohmann::json>& Claims() const { return claims_; }

 private:
  std::map<std::string, nlohmann::json> claims_;
};

class AwsParsedToken : public AuthenticatedToken {
 public:
  AwsParsedToken(std::string account_id, std::string region, std::string instance_id)
      : account_id(std::move(account_id)),
        region(std::move(region)),
        instance_id(std::move(instance_id)) {}
  std::string Identity() const override;

  const std::string account_id;
  const std::string region;
  const std::string instance_id;
};

class AzureParsedToken : public AuthenticatedToken {
 public:
  AzureParsedToken(std::string subscription_id, std::string object_id)
      : subscription_id(std::move(subscription_id)), object_id(std::move(object_id)) {}
  std::string Identity() const override;

  const std::string subscription_id;
  const std::string object_id;
};

class GoogleParsedToken : public AuthenticatedToken {
 public:
  GoogleParsedToken(std::string project_id, std::string zone, std::string instance_id)
      : project_id(std::move(project_id)),
        zone(std::move(zone)),
        instance_id(std::move(instance_id)) {}
  std::string Identity() const override;

  const std::string project_id;
  const std::string zone;
  const std::string instance_id;
};

// The identity of a caller that presented no credential: "none".
class NoopAuthenticationToken : public AuthenticatedToken {
 public:
  std::string Identity() const override { return "none"; }
};

}  // namespace morwick::auth
