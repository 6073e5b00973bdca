// `morwick run` with the intermediate's key on openCryptoki's software token instead
// of SoftHSM2: a second PKCS#11 implementation through the whole life of the key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "e2e/stack.h"
#include "keys/opencryptoki_token.h"

namespace morwick::e2e {
namespace {

class OpenCryptokiE2ETest : public KovaStack {
 protected:
  // The control plane's document for a key of `algorithm` on this token.
  nlohmann::json DocumentFor(const std::string& algorithm, const std::string& validity) {
    nlohmann::json document = Document(validity);
    document["subCaProvider"]["keyAlgorithm"] = algorithm;
    document["subCaProvider"]["pkcs11"]["partitionLabel"] = keys::testing::kOpenCryptokiLabel;
    return document;
  }

  void SetUp() override {
    KovaStack::SetUp();
    if (const std::string why = token_.Prepare(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // Under the address sanitizer: openCryptoki unloads its token library when it is
    // finalised without freeing what that library allocated, so the leak reports of
    // a run on it cannot be told from ours (the runs on SoftHSM2 check for leaks).
    // Read at start, the setting reaches the children only.
    const char* asan = std::getenv("ASAN_OPTIONS");
    saved_asan_ = asan ? std::optional<std::string>(asan) : std::nullopt;
    setenv("ASAN_OPTIONS", (saved_asan_ ? *saved_asan_ + ":" : "").append("detect_leaks=0").c_str(),
           1);
    module_path_ = keys::testing::kOpenCryptokiModule;
    pin_ = keys::testing::kOpenCryptokiUserPin;
    token_objects_ = [] { return keys::testing::OpenCryptokiToken::Objects(); };
  }

  void TearDown() override {
    if (saved_asan_) {
      setenv("ASAN_OPTIONS", saved_asan_->c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }

  keys::testing::OpenCryptokiToken token_;
  std::optional<std::string> saved_asan_;
};

// Start, issue, renew, reload and stop, with the token holding exactly the current key
// pair throughout and nothing at the end. Debian's software token signs with RSA only
// (it offers no EC mechanisms).
TEST_F(OpenCryptokiE2ETest, RunsRenewsReloadsAndStopsLeavingNothingOnTheToken) {
  StartEmulator(DocumentFor("RSA_2048", "PT3M"));  // renewal due after two minutes
  auto morwick = RunReady(WriteConfig());
  ASSERT_TRUE(morwick->Running()) << Log();
  const std::vector<std::string> first = Chain();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(TokenObjects(), 2);
  EXPECT_EQ(IssueOverSocketAndVerify(), "") << Log();

  ASSERT_TRUE(Eventually([&] { return Count("signer certificate has been renewed") >= 1; },
                         std::chrono::seconds(150)))
      << Log();
  const std::vector<std::string> renewed = Chain();
  EXPECT_NE(renewed, first);
  EXPECT_EQ(TokenObjects(), 2);
  EXPECT_EQ(IssueOverSocketAndVerify(), "") << Log();

  morwick->Signal(SIGHUP);
  ASSERT_TRUE(Eventually(
      [&] {
        auto c = Chain();
        return !c.empty() && c != renewed;
      },
      std::chrono::seconds(60)))
      << Log();
  EXPECT_EQ(TokenObjects(), 2);
  EXPECT_EQ(IssueOverSocketAndVerify(), "") << Log();

  morwick->Signal(SIGTERM);
  EXPECT_EQ(morwick->Wait(), 0) << Log();
  EXPECT_EQ(TokenObjects(), 0);
}

// A key type the token cannot make ends the run with the token's error. The failed
// run closes the module while threads that called into it are still alive; they
// must be able to exit after it (the module keeps thread-specific data).
TEST_F(OpenCryptokiE2ETest, AKeyTypeTheTokenLacksEndsTheRunWithItsError) {
  StartEmulator(DocumentFor("EC_P256", "P1D"));
  auto morwick = Run("run", WriteConfig());
  EXPECT_EQ(morwick->Wait(), 1) << Log();
  EXPECT_THAT(Log(), ::testing::HasSubstr("failed to initialise the signer: pkcs11: 0x70: "
                                          "CKR_MECHANISM_INVALID"));
  EXPECT_EQ(TokenObjects(), 0);
}

}  // namespace
}  // namespace morwick::e2e
