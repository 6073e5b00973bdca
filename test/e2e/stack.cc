/*
 * Runs the binary under test as a child process and observes it through its exit status, log file,
 * HTTP ports and Unix socket. SetUp prepares the directory, key, emulator options and server
 * section; StartEmulator must come before WriteConfig, which quotes the emulator's URL. Run and
 * RunReady both go through Launch, which sets the environment and the replica's ports, and the
 * HTTP fetches later look up those same ports.
 */
#include "e2e/stack.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/uuid.h"
#include "pki/files.h"
#include "testing/http_client.h"

namespace morwick::e2e {

using Clock = std::chrono::steady_clock;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The condition is tested once more after the deadline, so a change during the last sleep still
// counts and a zero limit still gets one test.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

Morwick::Morwick(std::vector<std::string> args, const std::string& log_path,
                 const std::vector<std::string>& env, std::vector<std::string> wrapper) {
  pid_ = ::fork();
  if (pid_ == 0) {
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // putenv keeps the pointer instead of copying, which works here because the child's copy of
    // these strings lives until exec replaces the process.
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    // The wrapper's words come first, so a wrapper of "prlimit" and one option runs prlimit with
    // that option, then the binary's path and its arguments. With no wrapper the binary itself is
    // argv[0]. If exec fails, the child ends with code 127, and _exit keeps it from running the
    // test process's exit handlers.
    std::vector<char*> argv;
    for (std::string& arg : wrapper) argv.push_back(arg.data());
    argv.push_back(const_cast<char*>(MORWICK_BINARY));
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
}

Morwick::~Morwick() {
  // A failed fork leaves -1 here, and kill(-1) would signal every process the test may signal. A
  // child already reaped is skipped too, because its pid may belong to another process by now.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Morwick::Signal(int sig) { ::kill(pid_, sig); }

bool Morwick::Running() {
  if (exited_) return false;
  int status = 0;
  // WNOHANG returns 0 while the child lives. Once it has ended, this call reaps it and its status
  // cannot be fetched again, so the result is stored. Death by a signal is stored as -1, which no
  // exit code equals.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return !exited_;
}

int Morwick::Wait(std::chrono::seconds limit) {
  // The polling itself records the exit through Running, so the result of Eventually is not
  // needed.
  Eventually([&] { return !Running(); }, limit);
  return exited_ ? code_ : -2;
}

void KovaStack::SetUp() {
  dir_ = tokens_.dir();
  // The service account Morwick authenticates as.
  key_path_ = dir_ + "/service-account.pem";
  ASSERT_EQ(keys::testing::RunCommand(
                "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key_path_),
            0);
  // The options take effect only when StartEmulator passes them on, so a test can still change
  // them after SetUp.
  options_.state_dir = dir_ + "/kova";
  options_.client_id = base::Uuid::NewV4();
  options_.client_public_key = (*pki::ParsePrivateKeyFile(key_path_))->Public();
  options_.pending_polls = 0;
  // Starts at column zero because it is appended after the bootstrap section as a top-level key of
  // its own.
  server_yaml_ = "server:\n  rest:\n    uds:\n      socketPath: " + SocketPath() + "\n";
}

nlohmann::json KovaStack::Document(const std::string& validity) {
  nlohmann::json document = nlohmann::json::parse(fakes::kova::DefaultConfiguration());
  document["subCaProvider"]["validityPeriod"] = validity;
  document["subCaProvider"]["pkcs11"]["pin"] = pin_;
  document["advancedSettings"]["enableIssuanceAuditLog"] = false;
  return document;
}

void KovaStack::StartEmulator(const nlohmann::json& document) {
  options_.configuration = document.dump();
  auto emulator = fakes::kova::Emulator::Start(options_);
  ASSERT_TRUE(emulator.has_value()) << emulator.error().message();
  emulator_ = std::move(*emulator);
}

// Needs a started emulator. Text in `extra` follows the server section directly, so its
// indentation decides whether it continues that section or opens a new one.
std::string KovaStack::WriteConfig(const std::string& extra) {
  const std::string path = dir_ + "/config.yaml";
  std::ofstream(path) << "bootstrap:\n  kova:\n    url: " << emulator_->BaseURL()
                      << "\n    csr:\n      instanceNaming: e2e-{MORWICK_E2E_NODE}\n"
                      << "    pkcs11:\n      clientLibraryPath: " << module_path_
                      << "\n    auth:\n      privateKeyFile: " << key_path_
                      << "\n      clientID: " << options_.client_id.String() << "\n"
                      << server_yaml_ << extra;
  return path;
}

const KovaStack::Ports& KovaStack::PortsOf(int replica) {
  // Fills every slot up to the one asked for: replica 2 on an empty list creates 0, 1 and 2. A
  // later call that grows the vector invalidates references returned earlier.
  while (static_cast<int>(ports_.size()) <= replica) {
    ports_.push_back(Ports{FreePort(), FreePort(), FreePort()});
  }
  return ports_[replica];
}

std::string KovaStack::LogPath(int replica) const {
  return dir_ + (replica == 0 ? "/morwick.log" : "/morwick-" + std::to_string(replica) + ".log");
}

std::unique_ptr<Morwick> KovaStack::Run(const std::string& command, const std::string& config,
                                        int replica) {
  // Memory locking is switched off here; a test that needs it calls Launch with its own arguments.
  return Launch({command, "--disable-mlock", "-c", config}, replica);
}

std::unique_ptr<Morwick> KovaStack::Launch(std::vector<std::string> args, int replica,
                                           const std::vector<std::string>& env,
                                           std::vector<std::string> wrapper) {
  // The emulator is dereferenced only when no trust file is set, so a test with its own root can
  // do without it. Entries of `env` are applied last and replace these defaults.
  std::vector<std::string> all_env = {
      "SSL_CERT_FILE=" + (trust_file_.empty() ? emulator_->RootPath() : trust_file_),
      "MORWICK_E2E_NODE=node7", "SOFTHSM2_CONF=" + dir_ + "/softhsm2.conf"};
  all_env.insert(all_env.end(), env.begin(), env.end());
  const Ports& ports = PortsOf(replica);
  args.push_back("--readiness-probe-port=" + std::to_string(ports.readyz));
  args.push_back("--metrics-port=" + std::to_string(ports.metrics));
  args.push_back("--public-server-port=" + std::to_string(ports.pub));
  // Emptied before the child opens it for appending, so Log and Count see only the latest start of
  // this replica.
  std::ofstream(LogPath(replica), std::ios::trunc).flush();
  return std::make_unique<Morwick>(std::move(args), LogPath(replica), all_env, std::move(wrapper));
}

std::unique_ptr<Morwick> KovaStack::RunReady(const std::string& config, int replica) {
  auto morwick = Run("run", config, replica);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      Eventually([&] { return Ready(replica) || !morwick->Running(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(morwick->Running()) << Log(replica);
  std::cout << "start to ready: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";
  return morwick;
}

size_t KovaStack::Count(const std::string& text, int replica) const {
  const std::string log = Log(replica);
  size_t n = 0;
  // Advancing by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

bool KovaStack::Ready(int replica) {
  return testing::HttpFetch("http://127.0.0.1:" + std::to_string(PortsOf(replica).readyz) +
                            "/readyz")
             .status == 200;
}

std::vector<std::string> KovaStack::Chain() {
  auto answer = testing::HttpFetch("http://127.0.0.1:" + std::to_string(PortsOf(0).pub) + "/chain");
  // An empty vector lets a polling caller simply compare the size and try again.
  if (answer.status != 200) return {};
  return nlohmann::json::parse(answer.body)["certificates"].get<std::vector<std::string>>();
}

std::string KovaStack::Metrics() {
  return testing::HttpFetch("http://127.0.0.1:" + std::to_string(PortsOf(0).metrics) + "/metrics")
      .body;
}

std::string KovaStack::VerifyAgainstServedChain(const std::string& chain_pem) {
  const std::vector<std::string> chain = Chain();
  if (chain.size() < 2) return "no chain served";
  std::ofstream(dir_ + "/verify-leaf.pem") << chain_pem;
  // The served root is the trust anchor, while the intermediate is passed as untrusted, so it
  // helps to build the path but must itself verify up to the root.
  std::ofstream(dir_ + "/verify-root.pem") << chain[0];
  std::ofstream(dir_ + "/verify-untrusted.pem") << chain[1];
  std::string output;
  if (keys::testing::RunCommand("openssl verify -CAfile " + dir_ + "/verify-root.pem -untrusted " +
                                    dir_ + "/verify-untrusted.pem " + dir_ +
                                    "/verify-leaf.pem 2>&1",
                                &output) == 0) {
    return "";
  }
  // An empty string means success to the caller, so a failure without output needs a text of its
  // own.
  return output.empty() ? "openssl verify failed" : output;
}

std::string KovaStack::IssueOverSocketAndVerify() {
  morwick::testing::HttpOptions post;
  post.method = "POST";
  post.body = R"({"policyName":"web","subject":{"commonName":"app.local"}})";
  post.content_type = "application/json";
  post.unix_socket = SocketPath();
  const morwick::testing::HttpResult issued =
      morwick::testing::HttpFetch("http://localhost/v1/certificaterequest", post);
  if (issued.status != 200) return "status " + std::to_string(issued.status) + ": " + issued.body;
  // With exceptions off, malformed JSON yields a discarded value that is not an object, so it ends
  // in the message below. The object test must come first, since value() throws on other types.
  const nlohmann::json body = nlohmann::json::parse(issued.body, nullptr, false);
  if (!body.is_object() || !body.value("certificateChain", nlohmann::json()).is_string()) {
    return "no certificate chain in " + issued.body;
  }
  return VerifyAgainstServedChain(body["certificateChain"].get<std::string>());
}

}  // namespace morwick::e2e
