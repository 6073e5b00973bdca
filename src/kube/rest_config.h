// How to reach and authenticate to a Kubernetes API server.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace morwick::kube {

// Identity to act as, sent in the Impersonate-* request headers. Empty: none.
struct Impersonation {
  std::string user_name;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;

  bool empty() const { return user_name.empty() && uid.empty() && groups.empty() && extra.empty(); }
};

// Client configuration for one API server. Certificate material is held as PEM
// text. `key_data`, `bearer_token` and `password` are secrets: never log or
// print them; the destructor wipes them.
// Thread safety: plain value; no internal synchronisation.
struct RestConfig {
  std::string host;  // base URL, such as "https://10.96.0.1:443"

  // TLS.
  bool insecure = false;        // skip verification of the server certificate
  std::string tls_server_name;  // name to verify instead of the host's
  std::string ca_data;          // trusted CA certificates (PEM); empty: system roots
  std::string cert_data;        // client certificate chain (PEM)
  std::string key_data;         // client private key (PEM)

  // Credentials.
  std::string bearer_token;
  // When set, the token is re-read from this file (rotated service-account tokens).
  std::string bearer_token_file;
  std::string username;
  std::string password;

  Impersonation impersonate;

  RestConfig() = default;
  RestConfig(const RestConfig&) = default;
  RestConfig(RestConfig&&) = default;
  RestConfig& operator=(const RestConfig&) = default;
  RestConfig& operator=(RestConfig&&) = default;
  ~RestConfig();
};

}  // namespace morwick::kube
