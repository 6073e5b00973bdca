// An emulator of the Kova control plane for tests and for running Morwick locally:
// HTTPS with its own root CA, service-account token exchange, the configuration
// document, intermediate issuance with a configurable number of pending polls,
// statistics, inactive issuers and their clean-ups, and injectable faults.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/uuid.h"
#include "keys/public_key.h"
#include "log/logger.h"
#include "runtime/http.h"

namespace morwick::fakes::kova {

// The audience that Morwick's assertions carry.
inline constexpr char kDefaultAudience[] = "api.kova.talvex.cloud/v1/oauth/token/serviceaccount";

struct Options {
  // Where to listen; port 0 picks a free port.
  std::string host = "127.0.0.1";
  int port = 0;
  // Holds the root CA (root-ca.pem, root-ca-key.pem), created on first use.
  std::string state_dir;
  // Answers that are not ISSUED yet, counting the request's REQUESTED answer: with 2,
  // the request is REQUESTED, the first retrieval PENDING and the second ISSUED; 0
  // issues at once.
  int pending_polls = 1;
  // The registered service account.
  base::Uuid client_id;
  keys::PublicKey client_public_key;
  std::string audience = kDefaultAudience;
  base::Duration token_lifetime = std::chrono::hours(1);
  // The configuration document served as it is; empty: DefaultConfiguration().
  std::string configuration;
  // Issuance requests end FAILED.
  bool fail_issuance = false;
  // The inactive-issuer list also holds, as the control plane's own bookkeeping would,
  // every issued intermediate that a later request for the same common name
  // superseded, whose key pair ID is known and whose clean-up was not reported: the
  // key pairs that a process killed before its clean-up left on the token.
  bool report_superseded_issuers = false;
};

// A fault applied to the next `count` requests whose path starts with `path` (and
// whose method is `method`, unless empty).
struct Fault {
  std::string path;
  int status = 0;  // 0 keeps the normal status
  enum class Body { kNormal, kEmpty, kTruncated, kText };
  Body body = Body::kNormal;
  std::string text;        // for kText
  base::Duration delay{};  // before answering
  int count = 1;
  std::string method = {};  // any method when empty
};

// A fault written "path=PREFIX,method=M,status=N,body=empty|truncated|text:T,delay=D,
// count=N" (any subset, in any order; D a Go duration such as "2s"). The text T runs to
// the end, commas included, so body=text:T comes last.
base::Result<Fault> ParseFault(const std::string& text);

// Changes `response` as `fault` says: its status (unless 0) and its body.
void ApplyFault(const Fault& fault, runtime::HttpResponse& response);

struct ReceivedStatistics {
  std::string certificate_id;
  uint64_t long_lived = 0;
  uint64_t short_lived = 0;
  uint64_t ultra_short_lived = 0;
};

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string authorization;  // the Authorization header as sent
  std::string user_agent;
  std::string body;
};

// A document with a Sub CA provider (EC_P256, P30D, PKCS#11 signing on partition
// "morwick"), standard-claims client authentication and one policy.
std::string DefaultConfiguration();

// Thread safety: all operations are safe for concurrent use.
class Emulator {
 public:
  // Loads or creates the root CA and starts serving; ready when it returns.
  static base::Result<std::unique_ptr<Emulator>> Start(Options options,
                                                       log::Logger logger = log::Logger());
  ~Emulator();  // stops serving

  std::string BaseURL() const;  // https://<host>:<port>
  int Port() const;
  const std::string& RootPEM() const;
  const std::string& RootPath() const;

  void InjectFault(Fault fault);
  // Forgets every fault not yet applied.
  void ClearFaults();
  // Faults not yet used up, and requests that a fault's delay holds at the moment.
  int PendingFaults() const;
  int StalledRequests() const;
  void SetFailIssuance(bool fail);
  void SetTokenLifetime(base::Duration lifetime);
  void AddInactiveIssuer(std::string certificate_id, std::string key_pair_id);

  int TokenExchanges() const;
  std::vector<ReceivedStatistics> Statistics() const;
  std::vector<std::string> Cleanups() const;
  std::vector<ReceivedRequest> Requests() const;

  struct State;

 private:
  explicit Emulator(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace morwick::fakes::kova
