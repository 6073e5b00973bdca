// The built morwick binary in ORB mode against the ORB platform emulator: the remote
// configuration comes from a Generic Credential read with an inline connection whose
// access token is in a file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "fakes/kova/kova_emulator.h"
#include "fakes/orb/orb_emulator.h"

namespace morwick {
namespace {

namespace fs = std::filesystem;

constexpr char kToken[] = "e2e-access-token-5f1c2a9d7b";
constexpr char kPin[] = "e2e-pin-8812";
constexpr char kFolder[] = "\\QOR\\Policy\\Morwick\\Issuing";

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the binary with `args`, `env` added to the environment, and waits for it.
Outcome RunMorwick(const fs::path& dir, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
  const fs::path out = dir / "stdout", err = dir / "stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv = {const_cast<char*>(MORWICK_BINARY)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(MORWICK_BINARY, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
}

class OrbE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           base::Sprintf("orb_e2e_%d_%s", ::getpid(),
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    fakes::orb::Options options;
    options.state_dir = (dir_ / "state").string();
    options.accounts = {{"morwick", "", false}};
    options.access_tokens = {{kToken, "morwick"}};
    auto started = fakes::orb::Emulator::Start(options);
    ASSERT_TRUE(started) << started.error().message();
    orb_ = std::move(*started);
    nlohmann::json document = nlohmann::json::parse(fakes::kova::DefaultConfiguration());
    document["subCaProvider"]["orbPolicyFolderDN"] = kFolder;
    document["subCaProvider"]["pkcs11"]["pin"] = kPin;
    orb_->AddGenericCredential("\\QOR\\Policy\\Morwick\\Config", document.dump(2));
    orb_->SetZonePolicy(kFolder, fakes::orb::OpenZonePolicy());

    std::ofstream(dir_ / "token.yaml") << "token: " << kToken << "\n";
    std::ofstream(dir_ / "config.yaml")
        << "bootstrap:\n"
        << "  orb:\n"
        << "    configurationDN: Morwick\\Config\n"
        << "    subCAPolicyDN: Morwick\\Issuing\n"
        << "    csr:\n"
        << "      instanceNaming: e2e\n"
        << "    pkcs11:\n"
        << "      clientLibraryPath: /usr/lib/softhsm/libsofthsm2.so\n"
        << "    connection:\n"
        << "      inline:\n"
        << "        url: " << orb_->BaseURL() << "\n"
        << "        accessToken:\n"
        << "          - file:\n"
        << "              path: " << (dir_ / "token.yaml").string() << "\n"
        << "              fields: [token]\n"
        << "server:\n"
        << "  rest:\n"
        << "    uds:\n"
        << "      socketPath: " << (dir_ / "rest.sock").string() << "\n";
    env_ = {"SSL_CERT_FILE=" + fs::absolute(orb_->RootPath()).string()};
  }
  void TearDown() override {
    orb_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<fakes::orb::Emulator> orb_;
  std::vector<std::string> env_;
};

TEST_F(OrbE2ETest, ValidatePrintsTheMergedConfigurationWithoutSecrets) {
  Outcome outcome = RunMorwick(
      dir_, {"validate", "--disable-mlock", "-c", (dir_ / "config.yaml").string()}, env_);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("web"), std::string::npos) << outcome.out;  // the remote policy
  for (const std::string& text : {outcome.out, outcome.err}) {
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_EQ(text.find(kPin), std::string::npos);
  }
  bool read_credential = false;
  for (const auto& request : orb_->Requests()) {
    read_credential |= request.path == "/qorsdk/credentials/retrieve";
  }
  EXPECT_TRUE(read_credential);
}

TEST_F(OrbE2ETest, AnUnreadableObjectStopsValidation) {
  std::ofstream(dir_ / "token.yaml") << "token: not-the-token\n";
  Outcome outcome = RunMorwick(
      dir_, {"validate", "--disable-mlock", "-c", (dir_ / "config.yaml").string()}, env_);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_NE(outcome.err.find("error authenticating with Talvex"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("not-the-token"), std::string::npos);
}

}  // namespace
}  // namespace morwick
