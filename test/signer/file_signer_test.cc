/*
 * Tests a signer that keeps its certificate chain and private key in two files. Store writes them,
 * a new signer on the same paths loads them again, and a running one picks up files that another
 * signer wrote. The recording manager collects the registered runnables and checks without
 * starting them, so each test decides whether Start is called. Missing files and unparsable files
 * have to give different kinds of error.
 */
#include "signer/file_signer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/uuid.h"
#include "signer/signer_fixture.h"

namespace morwick::signer {
namespace {

using std::chrono::hours;
using namespace testing;

// The mask drops the file type bits that st_mode also holds, so the result compares directly with
// values such as 0600.
int Mode(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class FileSignerTest : public ::testing::Test {
 protected:
  // Gives the same two paths on every call, which is how signers created one after another in a
  // test share their files.
  config::CertificateAndKeyFiles Files() const {
    config::CertificateAndKeyFiles files;
    files.certificate_file.path = dir_.path() + "/tls.crt";
    files.private_key_file.path = dir_.path() + "/tls.key";
    return files;
  }
  std::shared_ptr<FileSigner> NewSigner(RecordingManager& manager) {
    auto signer = FileSigner::New(log::Logger(), manager, Files());
    EXPECT_TRUE(signer.has_value());
    return *signer;
  }

  // The test framework builds a new fixture for each test, so files from one test are not seen by
  // the next.
  pki::testing::TempDir dir_;
};

TEST_F(FileSignerTest, RegistersWatcherCheckAndRunnable) {
  RecordingManager manager;
  auto signer = NewSigner(manager);
  ASSERT_EQ(manager.runnables.size(), 2u);  // the file watcher, then the signer
  // The same object, not an equal one: starting the recorded runnable starts the signer the test
  // holds.
  EXPECT_EQ(manager.runnables[1], signer);
  EXPECT_EQ(manager.Check("signer/file").error().message(), "not ready");
}

TEST_F(FileSignerTest, WithoutFilesThereIsNoBundle) {
  RecordingManager manager;
  auto signer = NewSigner(manager);
  // Get passes on the file error, which names the certificate path, while Sign further down
  // answers with a "not ready" message of its own.
  auto got = signer->Get(base::Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is<NotExistError>());
  EXPECT_EQ(got.error().message(),
            "stat " + Files().certificate_file.path + ": No such file or directory");
  auto tmpl = LeafTemplate(hours(1));
  auto signed_cert = signer->Sign(base::Context::Background(), tmpl, false);
  ASSERT_FALSE(signed_cert.has_value());
  EXPECT_EQ(signed_cert.error().message(), "file signer not ready");
}

TEST_F(FileSignerTest, StoreWritesPrivateFilesAndRestartLoadsThem) {
  const TestChain chain = MakeChain();
  // A key file left with wider permissions is narrowed too.
  std::ofstream(Files().private_key_file.path) << "old";
  // Opening an existing file for writing keeps its mode, so 0600 after Store shows that the mode
  // was set explicitly and not just at creation.
  chmod(Files().private_key_file.path.c_str(), 0644);
  {
    RecordingManager manager;
    auto signer = NewSigner(manager);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread run([&, ctx = ctx] { EXPECT_TRUE(signer->Start(ctx).has_value()); });
    ASSERT_TRUE(signer->Store(base::Context::Background(), MakeBundle(chain, chain.key)).has_value());
    EXPECT_EQ(Mode(Files().certificate_file.path), 0600);
    EXPECT_EQ(Mode(Files().private_key_file.path), 0600);
    EXPECT_TRUE(signer->WaitForReady(base::Context::Background()).has_value());
    // Ready needs the run loop too: wait until Start has begun.
    while (!manager.Check("signer/file")) std::this_thread::yield();
    auto tmpl = LeafTemplate(hours(1));
    EXPECT_TRUE(signer->Sign(base::Context::Background(), tmpl, false).has_value());
    cancel();
    run.join();
    // The first run has already ended here, and Start is still refused: a signer can be started
    // once.
    base::Status again = signer->Start(base::Context::Background());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "file signer already started");
  }
  // The id is derived from the DER bytes of the signing certificate, so a restarted signer arrives
  // at the same id without having to store it.
  const std::vector<uint8_t>& der = chain.intermediate.Raw();
  const std::string expected_id =
      base::Uuid::NewV5(base::Uuid(), std::string_view(reinterpret_cast<const char*>(der.data()),
                                                       der.size()))
          .String();
  // Two rounds show that loading leaves the files usable for the next start. Neither signer has
  // Start called: Get loads the bundle and Sign then works with it.
  for (int restart = 0; restart < 2; ++restart) {
    RecordingManager manager;
    auto signer = NewSigner(manager);
    auto got = signer->Get(base::Context::Background());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ((*got)->certificate_id, expected_id);
    // The signing certificate comes first and its issuer after it, in the order of the chain.
    EXPECT_EQ((*got)->certificate, (std::vector<pki::Certificate>{chain.intermediate, chain.root}));
    auto tmpl = LeafTemplate(hours(1));
    EXPECT_TRUE(signer->Sign(base::Context::Background(), tmpl, false).has_value());
  }
}

TEST_F(FileSignerTest, FilesAppearingWhileRunningAreLoaded) {
  RecordingManager manager;
  auto signer = NewSigner(manager);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::thread> runs;
  // Both the file watcher and the signer have to run, since the new files are meant to be noticed
  // while running. Each thread holds its own pointer and context.
  for (auto& runnable : manager.runnables) {
    runs.emplace_back([&, runnable, ctx = ctx] { EXPECT_TRUE(runnable->Start(ctx).has_value()); });
  }
  // Another process writes the bundle.
  const TestChain chain = MakeChain();
  {
    // The writer registers with a separate manager whose runnables are not started. The two
    // signers share nothing but the paths, so the first can learn of the bundle from the files
    // alone.
    RecordingManager other_manager;
    auto writer = NewSigner(other_manager);
    ASSERT_TRUE(writer->Store(base::Context::Background(), MakeBundle(chain, chain.key)).has_value());
  }
  // Limits the wait to 10 seconds, so a change that goes unnoticed fails the test and does not
  // hang it.
  auto [wait, stop_wait] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  EXPECT_TRUE(signer->WaitForReady(wait).has_value());
  stop_wait();
  // The runnables return when their context ends, so this has to come before the joins.
  cancel();
  for (auto& run : runs) run.join();
}

TEST_F(FileSignerTest, UnreadableFilesAreReported) {
  std::ofstream(Files().certificate_file.path) << "not a certificate";
  std::ofstream(Files().private_key_file.path) << "not a key";
  RecordingManager manager;
  auto got = NewSigner(manager)->Get(base::Context::Background());
  ASSERT_FALSE(got.has_value());
  // The files exist but cannot be parsed. Callers can tell this from the missing-file case, where
  // the error is a NotExistError.
  EXPECT_FALSE(got.error().Is<NotExistError>());
  EXPECT_TRUE(got.error().message().starts_with("failed to fetch local certificate \"" +
                                                Files().certificate_file.path + "\": "))
      << got.error().message();
}

}  // namespace
}  // namespace morwick::signer
