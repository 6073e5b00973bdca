// Challenge validation from the server (RFC 8555 section 8, RFC 8737): http-01,
// dns-01 and tls-alpn-01, each attempt bounded by a time-out, and never towards an
// address the operator has not allowed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acme/store.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/acme_settings.h"
#include "config/config.h"
#include "pki/ip_address.h"

namespace morwick::acme {

// Checks one challenge answer. Failures are problems (connection, dns, tls,
// incorrectResponse, unauthorized for a refused address) whose detail says what was
// seen. Thread safety: implementations are safe for concurrent use.
class ChallengeChecker {
 public:
  virtual ~ChallengeChecker() = default;
  // `key_authorization` is token "." account-key thumbprint.
  virtual base::Status Check(const base::Context& ctx, std::string_view type,
                             const Identifier& identifier, std::string_view token,
                             std::string_view key_authorization) const = 0;
};

// Which addresses validation may reach: an address lies in one of the allowed
// networks, and when it also lies in one of config::GuardedNetworks, the allowed
// network that holds it lies inside that guarded network.
// Thread safety: immutable.
class AddressGuard {
 public:
  // `allowed` in CIDR notation; errors of config::ParseIPNetwork.
  static base::Result<AddressGuard> New(const std::vector<std::string>& allowed);
  bool Allowed(const pki::IPAddress& ip) const;

 private:
  std::vector<config::IPNetwork> allowed_;
};

// The checker over the network with the acme.validation settings.
// Errors: those of AddressGuard::New and of the time-out's parsing.
base::Result<std::shared_ptr<const ChallengeChecker>> NewNetworkChecker(
    const config::AcmeValidation& settings);

// The TXT texts of `name` from the DNS server `resolver` ("a.b.c.d:port"; empty: the
// system's), waiting at most `timeout`. Exposed for tests.
base::Result<std::vector<std::string>> LookUpTXT(std::string_view resolver, std::string_view name,
                                                 base::Duration timeout);

// The SHA-256 of the key authorization, base64url: the dns-01 TXT value.
std::string DNSChallengeValue(std::string_view key_authorization);

}  // namespace morwick::acme
