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
#include "connection/http_client.h"
#include "connection/secret.h"
#include "connection/talvex_clients.h"

namespace morwick::connection {

// What a chain must yield.
inline constexpr std::string_view kORBAccessToken = "ORBAccessToken";
inline constexpr std::string_view kNEBAPIKey = "NEBAPIKey";
inline constexpr std::string_view kNEBAccessToken = "NEBAccessToken";
inline constexpr std::string_view kMorwickAccessToken = "MorwickAccessToken";

struct SecretSourceParentInfo {
  std::string url;          // the service URL of the connection
  std::string parent_type;  // one of the four texts above
  std::optional<std::string> namespace_;
  struct {
    std::string orb_oauth;  // the OAuth scope to request from ORB
  } scope;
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

// Builds chains. Holds no mutable state; safe for concurrent use.
class ChainSourceBuilder {
 public:
  // `vault_http_client` serves the three secret-store steps; `talvex_http_clients`
  // the orbOAuth (ORB client) and nebOAuth (NEB client) steps.
  static base::Result<ChainSourceBuilder> New(std::shared_ptr<HttpClient> vault_http_client,
                                              TalvexClients talvex_http_clients);

  // A source that runs `steps` (machine steps) each time its Secret is called. A
  // failing step i stops the chain with "chain element %d (%s) error: %w" (index, the
  // step's kind: "File", "EnvironmentVariable", "HashicorpVaultOAuth",
  // "HashicorpVaultSecret", "HashicorpVaultLDAP", "ORBOAuth", "NEBOAuth" or "Unknown").
  std::shared_ptr<SecretSource> VMSource(std::vector<config::SecretSourceStep> steps) const;

 private:
  ChainSourceBuilder(std::shared_ptr<HttpClient> vault, TalvexClients talvex)
      : vault_http_client_(std::move(vault)), talvex_http_clients_(std::move(talvex)) {}

  std::shared_ptr<HttpClient> vault_http_client_;
  TalvexClients talvex_http_clients_;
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
