// Secret-source chains: how a configuration describes obtaining a credential (an
// access token or an API key) without holding it. Each step produces an ordered list
// of values, from a file, the environment or a token service, and hands it to the next
// step; the last step's values are the credential.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "connection/secret.h"
#include "kube/client.h"
#include "transport/http_client.h"
#include "transport/talvex_clients.h"

namespace morwick::connection {

// What a chain must yield.
inline constexpr std::string_view kORBAccessToken = "ORBAccessToken";
inline constexpr std::string_view kNEBAPIKey = "NEBAPIKey";
inline constexpr std::string_view kNEBAccessToken = "NEBAccessToken";
inline constexpr std::string_view kMorwickAccessToken = "MorwickAccessToken";

// What a chain's token is for.
struct Scope {
  std::string orb_oauth;  // the OAuth scope to request from ORB
  auto operator<=>(const Scope&) const = default;
};

struct SecretSourceParentInfo {
  std::string url;          // the service transport::URL of the connection
  std::string parent_type;  // one of the four texts above
  std::optional<std::string> namespace_;
  Scope scope;
  std::string orb_default_client_id;
};

// Thread safety: safe for concurrent use.
class SecretSource {
 public:
  virtual ~SecretSource() = default;
  // The secret; nullopt stands for no secret (zero values).
  virtual base::Result<std::optional<connection::Secret>> Secret(
      const base::Context& ctx, const SecretSourceParentInfo& parent) const = 0;
};

// The steps that only a chain inside a Kubernetes connection object has.
struct ClusterSecretSourceSecret {
  std::string name;  // of a Secret in the connection object's namespace
  std::vector<std::string> fields;
};
struct ClusterSecretSourceServiceAccountToken {
  std::string name;  // of a ServiceAccount in the connection object's namespace
  std::vector<std::string> audiences;
  std::optional<int64_t> expiration_seconds;  // none: the server's default
};

// A step of a chain in a connection object: one member is meant to be present; of
// several, the first in declaration order is used.
struct ClusterSecretSourceStep {
  std::optional<ClusterSecretSourceSecret> secret;
  std::optional<ClusterSecretSourceServiceAccountToken> service_account_token;
  std::optional<config::SecretSourceHashicorpVaultOAuth> hashicorp_vault_oauth;
  std::optional<config::SecretSourceHashicorpVaultSecret> hashicorp_vault_secret;
  std::optional<config::SecretSourceHashicorpVaultLDAP> hashicorp_vault_ldap;
  std::optional<config::SecretSourceOrbOAuth> orb_oauth;
  std::optional<config::SecretSourceNebOAuth> neb_oauth;
};

// Builds chains. Holds no mutable state; safe for concurrent use.
class ChainSourceBuilder {
 public:
  // `vault_http_client` serves the three secret-store steps; `talvex_http_clients`
  // the orbOAuth (ORB client) and nebOAuth (NEB client) steps; `direct_client`, when
  // given, the cluster steps (it reads Secrets from the API server, not a cache).
  static base::Result<ChainSourceBuilder> New(
      std::shared_ptr<transport::HttpClient> vault_http_client,
      transport::TalvexClients talvex_http_clients,
      std::shared_ptr<kube::Client> direct_client = nullptr);

  // A source that runs `steps` (machine steps) each time its Secret is called. A
  // failing step i stops the chain with "chain element %d (%s) error: %w" (index, the
  // step's kind: "File", "EnvironmentVariable", "HashicorpVaultOAuth",
  // "HashicorpVaultSecret", "HashicorpVaultLDAP", "ORBOAuth", "NEBOAuth" or "Unknown").
  std::shared_ptr<SecretSource> VMSource(std::vector<config::SecretSourceStep> steps) const;

  // The same for cluster steps, whose kinds add "Secret" and "ServiceAccountToken".
  // Without a direct client those two fail with "Secret source is not available when
  // not connected to a Kubernetes cluster" and "ServiceAccountToken requires is not
  // available when not connected to a Kubernetes cluster".
  std::shared_ptr<SecretSource> ClusterSource(std::vector<ClusterSecretSourceStep> steps) const;

  struct Clients {
    std::shared_ptr<transport::HttpClient> vault;
    transport::TalvexClients talvex;
    std::shared_ptr<kube::Client> direct;  // may be null
  };

 private:
  explicit ChainSourceBuilder(Clients clients) : clients_(std::move(clients)) {}

  Clients clients_;
};

// Largest file a file step reads.
inline constexpr size_t kMaxSecretFileSize = 10 << 20;

// The kind of the error of a file step whose file lacks a field:
// "field '%s' not found in file '%s'".
struct MissingFieldError {
  std::string field;
  std::string file;
};

}  // namespace morwick::connection
