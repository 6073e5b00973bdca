// The three preconfigured HTTP clients through which every call to the maker's
// services goes: NEB (the Kova control plane), ORB and Morwick.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "transport/http_client.h"

namespace morwick::transport {

// Every call of a client, retries and waits included, ends after this.
inline constexpr base::Duration kClientTimeout = std::chrono::seconds(60);

struct TalvexClients {
  std::shared_ptr<HttpClient> neb;
  std::shared_ptr<HttpClient> orb;
  std::shared_ptr<HttpClient> morwick;
};

struct TalvexClientsOptions {
  // PEM roots that replace the system trust store; none: the system store.
  std::optional<std::string> root_pem;
  // Sleeps between retries; must outlive the clients.
  const base::Clock* clock = &base::SystemClock();
  base::Duration timeout = kClientTimeout;
};

// Builds the clients. Each sends through retries → metrics and logging → (NEB only)
// trace header → user agent → a libcurl transport with TLS 1.2 at least, 30 s connect
// time-out and keep-alive, up to 100 idle connections kept 90 s, a 1 s expect-continue
// time-out and a 10 MiB body cap. Only the ORB client lets a server renegotiate.
base::Result<TalvexClients> NewTalvexClients(const std::string& user_agent,
                                             const TalvexClientsOptions& options = {});

// The client for secret stores (the secret-source steps that read from one): the same
// transport, user agent, retries and time-out, without the request metrics.
base::Result<std::shared_ptr<HttpClient>> NewSecretStoreClient(
    const std::string& user_agent, const TalvexClientsOptions& options = {});

}  // namespace morwick::transport
