// The stack of the end-to-end tests: the built morwick binary as a child process,
// the Kova emulator in the test process, and a SoftHSM2 token for the intermediate's
// key, all under one temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/kova/kova_emulator.h"
#include "keys/softhsm_token.h"
#include "testing/free_port.h"

namespace morwick::e2e {

// The policy folder the ORB emulator serves to the e2e tests.
inline constexpr char kFolder[] = "\\QOR\\Policy\\Morwick\\Issuing";

std::string Slurp(const std::string& path);
using morwick::testing::FreePort;
// Polls `done` every 50 ms for up to `limit`.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit);

// The morwick binary as a child process whose output goes to one file; killed when
// it is still running at destruction. `env` is added to the test's environment; a
// non-empty `wrapper` is a command (found on PATH) that runs the binary, as in
// `prlimit ... setpriv ... morwick <args>`.
class Morwick {
 public:
  Morwick(std::vector<std::string> args, const std::string& log_path,
          const std::vector<std::string>& env, std::vector<std::string> wrapper = {});
  ~Morwick();
  Morwick(const Morwick&) = delete;
  Morwick& operator=(const Morwick&) = delete;

  void Signal(int sig);
  pid_t pid() const { return pid_; }
  bool Running();
  // The exit code, waiting up to `limit`; -2 when it is still running.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

class KovaStack : public ::testing::Test {
 protected:
  void SetUp() override;

  // The control plane's document, with the token's PIN and the given lifetime.
  nlohmann::json Document(const std::string& validity = "P30D");
  void StartEmulator(const nlohmann::json& document);
  // The Kova bootstrap section followed by `server_yaml_` and `extra`.
  std::string WriteConfig(const std::string& extra = "");
  // Replicas (0, 1, ...) have ports and a log file of their own; a replica started
  // again reuses them.
  std::unique_ptr<Morwick> Run(const std::string& command, const std::string& config,
                               int replica = 0);
  // Starts the binary with `args` followed by the replica's port flags, in the stack's
  // environment plus `env`, through `wrapper` (see Morwick).
  std::unique_ptr<Morwick> Launch(std::vector<std::string> args, int replica,
                                  const std::vector<std::string>& env = {},
                                  std::vector<std::string> wrapper = {});
  // Starts `run` and waits until it is ready (or has exited).
  std::unique_ptr<Morwick> RunReady(const std::string& config, int replica = 0);

  std::string SocketPath() const { return dir_ + "/rest.sock"; }
  std::string LogPath(int replica = 0) const;
  std::string Log(int replica = 0) const { return Slurp(LogPath(replica)); }
  // How often `text` occurs in the log.
  size_t Count(const std::string& text, int replica = 0) const;

  bool Ready(int replica = 0);
  // The chain's PEM texts, root first.
  std::vector<std::string> Chain();
  std::string Metrics();
  // Key objects on the token, counted by pkcs11-tool.
  int TokenObjects() const { return token_objects_(); }
  // Runs `openssl verify` on the first certificate of `chain_pem` against the served
  // chain; returns openssl's output, empty when it verified.
  std::string VerifyAgainstServedChain(const std::string& chain_pem);
  // Asks for a certificate under the policy "web" over the REST socket and verifies
  // its chain against the served one; returns what went wrong, empty when nothing did.
  std::string IssueOverSocketAndVerify();

  keys::testing::SoftHsmTokens tokens_;
  // The PKCS#11 module that holds the intermediate's key, the PIN the document hands
  // out and how the token's objects are counted: the SoftHSM2 token above unless a
  // test sets them before writing the document and the configuration.
  std::string module_path_ = keys::testing::kSoftHsmModule;
  std::string pin_ = keys::testing::kUserPin;
  std::function<int()> token_objects_ = [this] { return tokens_.Objects(); };
  std::string dir_;
  std::string key_path_;
  fakes::kova::Options options_;
  std::unique_ptr<fakes::kova::Emulator> emulator_;
  struct Ports {
    int readyz = 0, metrics = 0, pub = 0;
  };
  // The ports of replica `replica`, chosen at its first start.
  const Ports& PortsOf(int replica);
  std::vector<Ports> ports_;
  // The server section of the configuration.
  std::string server_yaml_;
  // The roots morwick trusts (SSL_CERT_FILE); the emulator's root when empty.
  std::string trust_file_;
};

}  // namespace morwick::e2e
