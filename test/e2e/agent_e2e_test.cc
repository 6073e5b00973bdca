// `morwick run` end to end: the built binary against the Kova emulator and a SoftHSM2
// token, with curl-like requests to its endpoints and pkcs11-tool counting the token's
// objects after every path.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "fakes/kova/kova_emulator.h"
#include "keys/softhsm_token.h"
#include "pki/files.h"
#include "testing/http_client.h"
#include "testing/squeeze.h"

namespace morwick::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using morwick::testing::Squeeze;
using Clock = std::chrono::steady_clock;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Polls `done` every 50 ms for up to `limit`.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The morwick binary as a child process whose output goes to one file.
class Morwick {
 public:
  Morwick(std::vector<std::string> args, const std::string& log_path,
          const std::vector<std::string>& env) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv = {const_cast<char*>(MORWICK_BINARY)};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(MORWICK_BINARY, argv.data());
      ::_exit(127);
    }
  }
  ~Morwick() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  bool Running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return !exited_;
  }
  // The exit code, waiting up to `limit`; -2 when it is still running.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    Eventually([&] { return !Running(); }, limit);
    return exited_ ? code_ : -2;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
};

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tokens_.dir();
    // The service account Morwick authenticates as.
    key_path_ = dir_ + "/service-account.pem";
    ASSERT_EQ(keys::testing::RunCommand("openssl genpkey -algorithm EC -pkeyopt "
                                        "ec_paramgen_curve:P-256 -out " +
                                        key_path_),
              0);
    options_.state_dir = dir_ + "/kova";
    options_.client_id = base::Uuid::NewV4();
    options_.client_public_key = (*pki::ParsePrivateKeyFile(key_path_))->Public();
    options_.pending_polls = 0;
    readyz_port_ = FreePort();
    metrics_port_ = FreePort();
    public_port_ = FreePort();
  }

  // The control plane's document, with the token's PIN and the given lifetime.
  nlohmann::json Document(const std::string& validity = "P30D") {
    nlohmann::json document = nlohmann::json::parse(fakes::kova::DefaultConfiguration());
    document["subCaProvider"]["validityPeriod"] = validity;
    document["subCaProvider"]["pkcs11"]["pin"] = keys::testing::kUserPin;
    document["advancedSettings"]["enableIssuanceAuditLog"] = false;
    return document;
  }
  void StartEmulator(const nlohmann::json& document) {
    options_.configuration = document.dump();
    auto emulator = fakes::kova::Emulator::Start(options_);
    ASSERT_TRUE(emulator.has_value()) << emulator.error().message();
    emulator_ = std::move(*emulator);
  }
  std::string WriteConfig(const std::string& extra = "") {
    const std::string path = dir_ + "/config.yaml";
    std::ofstream(path) << "bootstrap:\n  kova:\n    url: " << emulator_->BaseURL()
                        << "\n    csr:\n      instanceNaming: e2e-{MORWICK_E2E_NODE}\n"
                        << "    pkcs11:\n      clientLibraryPath: " << keys::testing::kSoftHsmModule
                        << "\n    auth:\n      privateKeyFile: " << key_path_
                        << "\n      clientID: " << options_.client_id.String() << "\n"
                        << "server:\n  rest:\n    uds:\n      socketPath: " << SocketPath()
                        << "\n"
                        << extra;
    return path;
  }
  std::unique_ptr<Morwick> Run(const std::string& command, const std::string& config) {
    return std::make_unique<Morwick>(
        std::vector<std::string>{command, "--disable-mlock", "-c", config,
                                 "--readiness-probe-port=" + std::to_string(readyz_port_),
                                 "--metrics-port=" + std::to_string(metrics_port_),
                                 "--public-server-port=" + std::to_string(public_port_)},
        LogPath(), Env());
  }
  std::vector<std::string> Env() {
    return {"SSL_CERT_FILE=" + emulator_->RootPath(), "MORWICK_E2E_NODE=node7",
            "SOFTHSM2_CONF=" + dir_ + "/softhsm2.conf"};
  }
  std::string SocketPath() const { return dir_ + "/rest.sock"; }
  std::string LogPath() const { return dir_ + "/morwick.log"; }
  std::string Log() const { return Slurp(LogPath()); }

  bool Ready() {
    return morwick::testing::HttpFetch("http://127.0.0.1:" + std::to_string(readyz_port_) +
                                       "/readyz")
               .status == 200;
  }
  // The chain's PEM texts, root first.
  std::vector<std::string> Chain() {
    auto answer =
        morwick::testing::HttpFetch("http://127.0.0.1:" + std::to_string(public_port_) + "/chain");
    if (answer.status != 200) return {};
    return nlohmann::json::parse(answer.body)["certificates"].get<std::vector<std::string>>();
  }
  std::string Metrics() {
    return morwick::testing::HttpFetch("http://127.0.0.1:" + std::to_string(metrics_port_) +
                                       "/metrics")
        .body;
  }
  // Key objects on the token, counted by pkcs11-tool.
  int TokenObjects() {
    const std::string listed = tokens_.Tool("--list-objects");
    int count = 0;
    for (size_t at = listed.find("Object;"); at != std::string::npos;
         at = listed.find("Object;", at + 1)) {
      ++count;
    }
    return count;
  }
  size_t Count(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  keys::testing::SoftHsmTokens tokens_;
  std::string dir_;
  std::string key_path_;
  fakes::kova::Options options_;
  std::unique_ptr<fakes::kova::Emulator> emulator_;
  int readyz_port_ = 0, metrics_port_ = 0, public_port_ = 0;
};

TEST_F(AgentE2ETest, RunsReloadsAndStopsLeavingNothingOnTheToken) {
  options_.pending_polls = 3;  // requested, then two pending retrievals
  StartEmulator(Document());
  auto morwick = Run("run", WriteConfig());
  const auto started = Clock::now();
  ASSERT_TRUE(Eventually([&] { return Ready() || !morwick->Running(); }, std::chrono::seconds(60)))
      << Log();
  ASSERT_TRUE(morwick->Running()) << Log();
  std::cout << "start to ready with two pending polls: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
            << " ms\n";
  EXPECT_EQ(Count("certificate is not ready yet, will retry"), 2u);

  const std::vector<std::string> chain = Chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(Squeeze(chain[0]), Squeeze(emulator_->RootPEM()));  // root first
  EXPECT_EQ(TokenObjects(), 2);               // the intermediate's key pair
  const std::string metrics = Metrics();
  EXPECT_THAT(metrics, HasSubstr("morwick_bootstrap_fetch{success=\"1\",type=\"kova\"} 1"));
  EXPECT_THAT(metrics, HasSubstr("morwick_agent_signing_certificate_not_after "));
  EXPECT_THAT(metrics, HasSubstr("morwick_agent_signing_certificate_renew_time "));
  EXPECT_THAT(Log(), HasSubstr("e2e-node7 kova-emulator-intermediate"));

  // A workload on the Unix socket gets a certificate that chains to the emulator's root.
  morwick::testing::HttpOptions post;
  post.method = "POST";
  post.body = R"({"policyName":"web","subject":{"commonName":"app.local"}})";
  post.content_type = "application/json";
  post.unix_socket = SocketPath();
  const morwick::testing::HttpResult issued =
      morwick::testing::HttpFetch("http://localhost/v1/certificaterequest", post);
  ASSERT_EQ(issued.status, 200) << issued.body << Log();
  const nlohmann::json answer = nlohmann::json::parse(issued.body);
  std::ofstream(dir_ + "/leaf.pem") << answer["certificateChain"].get<std::string>();
  std::ofstream(dir_ + "/root.pem") << chain[0];
  std::ofstream(dir_ + "/intermediate.pem") << chain[1];
  std::string verified;
  EXPECT_EQ(keys::testing::RunCommand("openssl verify -CAfile " + dir_ + "/root.pem -untrusted " +
                                          dir_ + "/intermediate.pem " + dir_ + "/leaf.pem",
                                      &verified),
            0)
      << verified;

  // The minute's report counts the one issuance (a 7-day certificate is ultra-short-lived).
  ASSERT_TRUE(Eventually([&] { return !emulator_->Statistics().empty(); },
                         std::chrono::seconds(90)));
  const fakes::kova::ReceivedStatistics first = emulator_->Statistics().front();
  EXPECT_EQ(first.ultra_short_lived, 1u);
  EXPECT_EQ(first.short_lived + first.long_lived, 0u);

  // SIGHUP: a new agent with a new intermediate; the old key pair is gone and reported.
  morwick->Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { auto c = Chain(); return !c.empty() && c != chain; },
                         std::chrono::seconds(60)))
      << Log();
  EXPECT_EQ(TokenObjects(), 2);
  EXPECT_EQ(emulator_->Cleanups(), std::vector<std::string>{first.certificate_id});

  // SIGTERM: exit 0, no key object left, the last clean-up reported.
  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
  EXPECT_EQ(TokenObjects(), 0);
  EXPECT_EQ(emulator_->Cleanups().size(), 2u);
}

TEST_F(AgentE2ETest, RenewsAtTwoThirdsAndRetriesEvery30SecondsWhileSigning) {
  StartEmulator(Document("PT3M"));  // renewal due after two minutes
  auto morwick = Run("run", WriteConfig());
  ASSERT_TRUE(Eventually([&] { return Ready(); }, std::chrono::seconds(60))) << Log();
  const std::vector<std::string> chain = Chain();

  // The first renewal attempt fails (a refusal that is not retried by the transport);
  // the held bundle keeps serving and the renewer tries again 30 seconds later.
  emulator_->InjectFault({.path = "/v1/distributedissuers/intermediatecertificates",
                          .status = 400,
                          .body = fakes::kova::Fault::Body::kText,
                          .text = R"({"errors":[{"code":10001,"message":"refused"}]})",
                          .count = 1});
  ASSERT_TRUE(Eventually([&] { return Count("failed to renew certificate, retrying") == 1; },
                         std::chrono::seconds(150)))
      << Log();
  const auto failed = Clock::now();
  EXPECT_EQ(Chain(), chain);
  ASSERT_TRUE(Eventually([&] { return Count("signer certificate has been renewed") == 1; },
                         std::chrono::seconds(45)))
      << Log();
  EXPECT_GE(Clock::now() - failed, std::chrono::seconds(25));
  EXPECT_NE(Chain(), chain);
  EXPECT_EQ(TokenObjects(), 2);  // the renewed key pair only
  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
  EXPECT_EQ(TokenObjects(), 0);
}

TEST_F(AgentE2ETest, FailuresAndSignalsDuringAFetchLeaveNothingOnTheToken) {
  // Every issuance fails: the agent cannot initialise its signer and stops with an error.
  options_.fail_issuance = true;
  StartEmulator(Document());
  auto failing = Run("run", WriteConfig());
  EXPECT_EQ(failing->Wait(), 1) << Log();
  EXPECT_THAT(Log(), HasSubstr("failed to initialise the signer"));
  EXPECT_EQ(TokenObjects(), 0);
  EXPECT_EQ(emulator_->Cleanups().size(), 1u);  // the request had an ID: its clean-up reported
  emulator_.reset();

  // SIGTERM while the fetch is still polling.
  options_.fail_issuance = false;
  options_.pending_polls = 1000;
  StartEmulator(Document());
  auto polling = Run("run", WriteConfig());
  ASSERT_TRUE(Eventually([&] { return Count("certificate is not ready yet, will retry") > 0; },
                         std::chrono::seconds(60)))
      << Log();
  EXPECT_EQ(TokenObjects(), 2);
  polling->Signal(SIGTERM);
  // Stopped before its first bundle, the agent reports that it never became ready.
  EXPECT_EQ(polling->Wait(), 1) << Log();
  EXPECT_THAT(Log(), HasSubstr("waiting for metrics exporter ready: context canceled"));
  EXPECT_EQ(TokenObjects(), 0);
}

TEST_F(AgentE2ETest, ValidateAndRefusalsInKovaMode) {
  nlohmann::json fips = Document();
  fips["advancedSettings"]["requireFIPSCompliantBuild"] = true;
  struct Case {
    nlohmann::json document;
    std::string extra;
    int code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Document(), "policies:\n- name: local\n", 1,
       "please remove the following fields from your local configuration file: [policies]. Why? "
       "Because the configuration file contains 'bootstrap.kova', so those settings will be "
       "downloaded from the bootstrap server"},
      {fips, "", 1,
       "this Morwick instance is not FIPS compliant. Since FIPS compliance is required by the "
       "security configuration in the control plane, this instance will not operate"},
      {Document(), "", 0, "config is valid"},
  };
  for (const Case& c : cases) {
    StartEmulator(c.document);
    auto validate = Run("validate", WriteConfig(c.extra));
    EXPECT_EQ(validate->Wait(), c.code) << Log();
    const std::string output = Log();
    EXPECT_THAT(output, HasSubstr(c.expected));
    EXPECT_THAT(output, Not(HasSubstr(keys::testing::kUserPin)));
    if (c.code == 0) {
      EXPECT_THAT(output, HasSubstr("name: web"));  // the merged policies are printed
      EXPECT_THAT(output, HasSubstr("inMemory: true"));
    }
    emulator_.reset();
  }
  EXPECT_EQ(TokenObjects(), 0);
}

}  // namespace
}  // namespace morwick::e2e
