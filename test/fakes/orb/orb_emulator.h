// An emulator of the on-premises platform ORB for tests and for running Morwick
// locally: HTTPS with its own root CA; OAuth token exchange (user name and password,
// or a registered JWT) and fixed access tokens; identity; object lookup by DN; Generic
// Credential objects; zones (policy folders) with a settable server policy; reset,
// request with a pickup ID, and retrieval that stays pending for a number of polls
// before the emulator's root issues; the platform's result codes; injectable faults.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "kova_emulator.h"
#include "log/logger.h"

namespace morwick::fakes::orb {

// An account of the platform. A master admin reads credentials with result 1; a
// limited account gets them with result 7 (insufficient privileges), as ORB answers
// accounts that may only view and read a credential.
struct Account {
  std::string username;
  std::string password;
  bool master_admin = false;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  // Holds the root CA (root-ca.pem, root-ca-key.pem), created on first use.
  std::string state_dir;
  std::vector<Account> accounts;
  // JWTs accepted by the JWT token exchange, each for the named account.
  std::map<std::string, std::string> jwts;
  // Access tokens accepted without an exchange, each for the named account.
  std::map<std::string, std::string> access_tokens;
  // OAuth client IDs accepted by the exchanges; empty accepts any.
  std::vector<std::string> client_ids;
  base::Duration token_lifetime = std::chrono::hours(1);
  // Retrievals that answer pending before a certificate is issued.
  int pending_polls = 1;
  // Lifetime of issued intermediates unless a request asks for an end date.
  base::Duration intermediate_validity = std::chrono::hours(24 * 30);
};

// A fault applied to the next `count` requests whose path starts with its path, written
// for the command line as kova::ParseFault reads it.
using Fault = kova::Fault;

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string authorization;
  std::string body;
};

// A zone server policy that allows everything (JSON of the "Policy" member).
std::string OpenZonePolicy();

// Thread safety: all operations are safe for concurrent use.
class Emulator {
 public:
  static base::Result<std::unique_ptr<Emulator>> Start(Options options,
                                                       log::Logger logger = log::Logger());
  ~Emulator();

  std::string BaseURL() const;  // https://<host>:<port>
  const std::string& RootPEM() const;
  const std::string& RootPath() const;

  // A Generic Credential at `dn` whose Generic value is `yaml` (stored base64); returns
  // its GUID.
  std::string AddGenericCredential(const std::string& dn, const std::string& yaml);
  // Any object (for example a policy folder) with its class name.
  std::string AddObject(const std::string& dn, const std::string& class_name);
  // A zone (policy folder) with its server policy (JSON); replaces an earlier policy.
  void SetZonePolicy(const std::string& dn, const std::string& policy_json);
  void SetPendingPolls(int polls);
  // Requests are refused with this platform error text while it is not empty.
  void SetRequestError(const std::string& error);
  void InjectFault(Fault fault);

  std::vector<ReceivedRequest> Requests() const;
  // Tokens handed out by the exchanges so far.
  int TokenExchanges() const;

  struct State;

 private:
  explicit Emulator(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace morwick::fakes::orb
