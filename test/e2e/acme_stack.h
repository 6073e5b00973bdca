// The end-to-end stack with the ACME server: a Kova stack whose configuration has an
// acme section and whose control plane's document has the policy "acme".
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/stack.h"
#include "testing/dns_responder.h"

namespace morwick::e2e {

// The external account's HMAC key: base64url of 30 bytes.
inline constexpr char kHMACKey[] = "ZTJlLWV4dGVybmFsLWFjY291bnQta2V5LWJ5dGVz";

// The stack with an acme section: the policy "acme" and the external account "e2e"
// (key kHMACKey); validation finds every name at 127.0.0.1 through dns_, and looks for
// http-01 answers on http01_port_ and tls-alpn-01 answers on tls_alpn01_port_.
class AcmeStack : public KovaStack {
 protected:
  void SetUp() override {
    KovaStack::SetUp();
    http01_port_ = FreePort();
    tls_alpn01_port_ = FreePort();
    std::ofstream(dir_ + "/eab.key") << kHMACKey << "\n";
  }

  // The acme section on `port` with the store settings `store` (YAML mapping lines).
  std::string AcmeYaml(int port, const std::string& store, const std::string& extra = "") {
    return "acme:\n  port: " + std::to_string(port) +
           "\n  tls:\n    ipAddress: 127.0.0.1\n  externalAccounts:\n"
           "  - keyID: e2e\n    hmacKeyFile: " +
           dir_ + "/eab.key\n" +
           "    allowedPolicies: [acme]\n  validation:\n"
           "    allowedNetworks: [127.0.0.0/8]\n    http01Port: " +
           std::to_string(http01_port_) +
           "\n    tlsAlpn01Port: " + std::to_string(tls_alpn01_port_) +
           "\n    dnsResolver: " + dns_.Address() + "\n  store:\n    " + store + "\n" + extra;
  }

  // One ACME server, on a port of its own (acme_port_), keeping its state in SQLite
  // under the state folder.
  void AddAcmeOnSQLite() {
    acme_port_ = FreePort();
    server_yaml_ += AcmeYaml(acme_port_, "sqlitePath: " + dir_ + "/state/acme.db");
  }

  // The directory of that server's policy "acme".
  std::string DirectoryURL() const {
    return "https://127.0.0.1:" + std::to_string(acme_port_) + "/acme/acme/directory";
  }

  // The control plane's document adds the policy "acme": DNS names, no common name
  // required (certbot's requests carry none).
  nlohmann::json Document() {
    nlohmann::json document = KovaStack::Document();
    document["policyDefinitions"].push_back(
        {{"id", "policy-acme"},
         {"name", "acme"},
         {"validityPeriod", "P7D"},
         {"subject", {{"commonName", {{"type", "OPTIONAL"}, {"maxOccurrences", 1}}}}},
         {"sans",
          {{"dnsNames", {{"type", "REQUIRED"}, {"minOccurrences", 1}, {"maxOccurrences", 10}}}}},
         {"keyUsages", {"digitalSignature", "keyEncipherment"}},
         {"extendedKeyUsages", {"SERVER_AUTH"}},
         {"keyAlgorithm",
          {{"allowedValues", {"EC_P256", "RSA_2048"}}, {"defaultValue", "EC_P256"}}}});
    return document;
  }

  morwick::testing::DnsResponder dns_;
  int http01_port_ = 0;
  int tls_alpn01_port_ = 0;
  int acme_port_ = 0;  // set by AddAcmeOnSQLite
};

}  // namespace morwick::e2e
