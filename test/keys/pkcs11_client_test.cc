/*
 * Runs the PKCS#11 client against real software tokens and compares what it reports with what
 * pkcs11-tool and openssl see from outside. The plain tests cover settings, the allow list and
 * slot choice on SoftHSM2; the parameterised ones repeat key generation, signing, ownership and
 * closing on two token implementations. Most tests follow one path: open a client, make a key
 * pair, sign, clean the pair up, close. That order matters, because CloseSession waits for pairs
 * not yet cleaned up, and a background context never ends the wait.
 */
#include "keys/pkcs11_client.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/uuid.h"
#include "keys/digest.h"
#include "keys/generate.h"
#include "keys/opencryptoki_token.h"
#include "keys/openssl_verify.h"
#include "keys/pkcs11_encoding.h"
#include "keys/softhsm_token.h"
#include "pki/certificate_request.h"
#include "pki/encode.h"
#include "pki/pem.h"
#include "pki/sign.h"
#include "pki/test_pki.h"
#include "testing/log_capture.h"

namespace morwick::keys {
namespace {

using namespace std::chrono_literals;
using testing::kSoftHsmModule;
using testing::kUserPin;
using testing::SoftHsmTokens;

// The settings that tests start from and then alter. Signing has to be on, since Client::New
// refuses to work without it, and the instance name comes back inside the object labels that
// GeneratesEveryKeyShapeOnTheToken searches for.
ClientOptions Options(std::string label = "morwick") {
  ClientOptions options;
  options.driver_path = kSoftHsmModule;
  options.partition_label = std::move(label);
  options.signing_enabled = true;
  options.instance_name = "intermediate.example.com";
  return options;
}

// Returns null after recording a failure, because gtest's fatal ASSERT macros cannot be used in a
// function that returns a value. Callers therefore check for null before they use the client.
std::unique_ptr<Client> MustClient(ClientOptions options = Options(),
                                   log::Logger logger = log::Logger()) {
  auto client = Client::New(std::move(options), kUserPin, std::move(logger));
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return client ? std::move(*client) : nullptr;
}

// A key's CKA_ID holds the characters of its UUID text, and pkcs11-tool prints an ID byte by byte
// in hex. So the text itself is encoded: an ID starting with "1a" is listed as 3161.
std::string HexOf(std::string_view text) { return base::HexEncode(text); }
std::string HexOf(std::span<const uint8_t> bytes) { return base::HexEncode(bytes); }

// sha256sum prints 64 hex digits, then the file name; only the digits are kept. Shorter output is
// returned as it is, so a failed command gives a value that matches no digest.
std::string Sha256Sum(const std::string& path) {
  std::string out;
  testing::RunCommand("sha256sum " + path, &out);
  return out.substr(0, 64);
}

// Settings are checked in order, the module file before it is loaded; no error text
// and no log line carries the PIN.
TEST(PKCS11ClientTest, NewRefusesBadSettings) {
  SoftHsmTokens tokens;
  // RTLD_NOLOAD loads nothing: it yields a handle only if the module is already in the process,
  // for instance through an earlier test. In that case the check at the end of the loop could
  // prove nothing and is left out.
  const bool loaded_before = dlopen(kSoftHsmModule, RTLD_NOW | RTLD_NOLOAD) != nullptr;
  struct Case {
    std::string name;
    std::function<void(ClientOptions&)> edit;
    std::string pin = kUserPin;
    std::string error;
  };
  // The order of the cases matters: "digest not allowed" comes before the two cases that get as
  // far as loading the SoftHSM2 module, "unknown label" and "wrong PIN". Placed after them, it
  // would find the module already resident.
  const Case cases[] = {
      {"signing disabled", [](ClientOptions& o) { o.signing_enabled = false; }, kUserPin,
       "HSM signing must be enabled"},
      {"no label", [](ClientOptions& o) { o.partition_label.clear(); }, kUserPin,
       "HSM partition label value cannot be empty"},
      {"missing module", [](ClientOptions& o) { o.driver_path = "/nonexistent/libp11.so"; },
       kUserPin, "failed to load driver: driver path \"/nonexistent/libp11.so\" does not exist"},
      {"directory", [&](ClientOptions& o) { o.driver_path = tokens.dir(); }, kUserPin,
       "failed to load driver: driver path \"" + tokens.dir() + "\" is a directory"},
      {"digest not allowed",
       [](ClientOptions& o) {
         // The first entry has the length of a SHA-256 digest in hex, the second does not; neither
         // matches the module, so the list as a whole refuses it.
         o.allowed_digests = {std::string(64, '0'), "other"};
       },
       kUserPin, "not allowed pkcs11 client library"},
      {"not a module", [&](ClientOptions& o) { o.driver_path = tokens.dir() + "/softhsm2.conf"; },
       kUserPin,
       "failed to create new session: failed to create pkcs11 client due to an unknown error "
       "during initialization; this is likely to be an issue with the supplied client at path "
       "\"" +
           tokens.dir() + "/softhsm2.conf\""},
      {"unknown label", [](ClientOptions& o) { o.partition_label = "other"; }, kUserPin,
       "failed to create new session: failed to select slot: failed to find slot for partition "
       "label 'other'"},
      {"wrong PIN", [](ClientOptions&) {}, "0000-wrong",
       "failed to create new session: failed to login: pkcs11: 0xA0: CKR_PIN_INCORRECT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh set of options, so one bad setting is tested at a time and no edit
    // carries over to the next case.
    ClientOptions options = Options();
    c.edit(options);
    auto [logger, capture] = morwick::testing::CapturingLogger();
    auto client = Client::New(options, c.pin, logger);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(), c.error);
    // The search is for the PIN that was passed in, so the "wrong PIN" case also shows that a
    // rejected PIN is not echoed, though the token's own error is.
    EXPECT_EQ(client.error().message().find(c.pin), std::string::npos);
    for (const auto& entry : capture->entries()) {
      EXPECT_EQ(entry.message.find(c.pin), std::string::npos);
      for (const auto& [key, value] : entry.values) EXPECT_EQ(value.find(c.pin), std::string::npos);
    }
    if (c.name == "digest not allowed" && !loaded_before) {
      EXPECT_EQ(dlopen(kSoftHsmModule, RTLD_NOW | RTLD_NOLOAD), nullptr) << "module was loaded";
    }
  }
}

TEST(PKCS11ClientTest, AllowListAdmitsTheModuleByItsDigest) {
  SoftHsmTokens tokens;
  ClientOptions options = Options();
  // The matching digest stands second, which shows that the whole list is consulted and that one
  // match is enough.
  options.allowed_digests = {std::string(64, 'f'), Sha256Sum(kSoftHsmModule)};
  auto [logger, capture] = morwick::testing::CapturingLogger();
  auto client = MustClient(options, logger);
  ASSERT_NE(client, nullptr);
  auto slots = capture->Find("found initialized slot");
  ASSERT_FALSE(slots.empty());
  EXPECT_EQ(slots[0].values["partitionLabel"], "morwick");
  EXPECT_TRUE(client->CloseSession(base::Context::Background()).has_value());
}

// Two tokens carry the same label: the serial number decides.
TEST(PKCS11ClientTest, SelectsTheSlotOnRealTokens) {
  SoftHsmTokens tokens({"p1", "p1"});
  auto listed = tokens.LabelsAndSerials();
  // Fatal, because listed[1] is read below.
  ASSERT_EQ(listed.size(), 2u);
  auto client = Client::New(Options("p1"), kUserPin, log::Logger());
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(),
            "failed to create new session: failed to select slot: more than one slot available for "
            "partition label 'p1', but no partition serial number specified");
  ClientOptions options = Options("p1");
  // The second token is chosen on purpose: a client that ignored the serial number and took the
  // first match would put the key on slot index 0 and fail the checks below. This relies on
  // LabelsAndSerials listing the tokens in slot order.
  options.partition_serial_number = listed[1].second;
  auto chosen = MustClient(options);
  ASSERT_NE(chosen, nullptr);
  auto key = chosen->GenerateECKey(Curve::kP256, nullptr);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  // The key is on the second token only.
  const std::string id = HexOf((*key)->PKCS11KeyPairID().String());
  EXPECT_EQ(tokens.Tool("--slot-index 0 --list-objects").find(id), std::string::npos);
  const std::string second = tokens.Tool("--slot-index 1 --list-objects");
  EXPECT_NE(second.find(id), std::string::npos) << second;
  // With no Cleaner passed to GenerateECKey, the test removes the pair itself. It has to happen
  // before CloseSession, which would otherwise wait for it without end.
  ASSERT_TRUE((*key)->Cleanup().has_value());
  EXPECT_TRUE(chosen->CloseSession(base::Context::Background()).has_value());
}

// The tests below run on a token of each PKCS#11 implementation: SoftHSM2 and
// openCryptoki's software token (skipped where that is not available).
enum class Implementation { kSoftHSM2, kOpenCryptoki };

// Fixture that hides which token is in use. SetUp builds the one the parameter names, and
// MustTokenClient, Tool and SomeKey pick the matching module, PIN and key type, so that a test
// body needs OnSoftHSM only where the tokens differ in ability.
class PKCS11TokenTest : public ::testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override {
    if (GetParam() == Implementation::kSoftHSM2) {
      softhsm_.emplace();
      return;
    }
    opencryptoki_.emplace();
    // Prepare answers with the reason why the token cannot be used, or an empty string when it is
    // ready. Skipping here in SetUp also keeps the test body from running, so no test meets a
    // half-prepared token.
    if (const std::string why = opencryptoki_->Prepare(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }

  bool OnSoftHSM() const { return GetParam() == Implementation::kSoftHSM2; }

  std::unique_ptr<Client> MustTokenClient() {
    if (OnSoftHSM()) return MustClient();
    ClientOptions options = Options(testing::kOpenCryptokiLabel);
    options.driver_path = testing::kOpenCryptokiModule;
    auto client = Client::New(std::move(options), testing::kOpenCryptokiUserPin, log::Logger());
    EXPECT_TRUE(client.has_value()) << client.error().message();
    return client ? std::move(*client) : nullptr;
  }

  // pkcs11-tool on the token, the user logged in.
  std::string Tool(const std::string& args) const {
    return OnSoftHSM() ? softhsm_->Tool(args) : testing::OpenCryptokiToken::Tool(args);
  }

  // A P-256 key where the token makes EC keys; an RSA-2048 one on openCryptoki's
  // software token as Debian builds it (no EC mechanisms).
  std::shared_ptr<CleanableSigner> SomeKey(Client& client, Cleaner* cleaner) {
    auto key = OnSoftHSM() ? client.GenerateECKey(Curve::kP256, cleaner)
                           : client.GenerateRSAKey(2048, cleaner);
    EXPECT_TRUE(key.has_value()) << key.error().message();
    return key ? *key : nullptr;
  }

  // Just one of these two is filled, by SetUp. Dereferencing softhsm_ is valid only when
  // OnSoftHSM() is true.
  std::optional<SoftHsmTokens> softhsm_;
  std::optional<testing::OpenCryptokiToken> opencryptoki_;
};

INSTANTIATE_TEST_SUITE_P(Modules, PKCS11TokenTest,
                         ::testing::Values(Implementation::kSoftHSM2,
                                           Implementation::kOpenCryptoki),
                         [](const auto& info) {
                           // These names become the last part of the test names, as in
                           // Modules/PKCS11TokenTest.ConcurrentSigningIsCorrect/SoftHSM2. gtest
                           // requires them to be unique and made of letters, digits and
                           // underscores.
                           return info.param == Implementation::kSoftHSM2 ? "SoftHSM2"
                                                                          : "OpenCryptoki";
                         });

// Every key shape generated through GeneratePrivateKey lands on the token with the
// labels and attributes of this service, signs requests and certificates that
// openssl accepts, and is gone once the Cleaner has run.
TEST_P(PKCS11TokenTest, GeneratesEveryKeyShapeOnTheToken) {
  auto client = MustTokenClient();
  ASSERT_NE(client, nullptr);
  pki::testing::TempDir dir;
  auto root_key = pki::testing::TestKey(0);
  const pki::Certificate root = pki::testing::MakeCert(
      {.cn = "Test Root", .basic_constraints = "critical,CA:TRUE"}, *root_key);
  const std::string root_file = dir.Write("root.pem", pki::EncodeX509(root));

  struct Case {
    KeyConfig config;
    std::string label_config;
    std::string tool_type;  // how pkcs11-tool shows the key's shape
    std::string openssl_algorithm;
  };
  // The expected algorithm is that of a certificate signed by the key, so it shows which hash goes
  // with which key: SHA-256 for P-256 and RSA-2048, SHA-384 for P-384 and the two larger RSA
  // sizes, SHA-512 for P-521.
  const Case cases[] = {
      {KeyConfig::kP256, "ECC-P256", "EC_PARAMS:  " + HexOf(CurveParams(Curve::kP256)),
       "ecdsa-with-SHA256"},
      {KeyConfig::kP384, "ECC-P384", "EC_PARAMS:  " + HexOf(CurveParams(Curve::kP384)),
       "ecdsa-with-SHA384"},
      {KeyConfig::kP521, "ECC-P521", "EC_PARAMS:  " + HexOf(CurveParams(Curve::kP521)),
       "ecdsa-with-SHA512"},
      {KeyConfig::kRSA2048, "RSA-2048", "RSA 2048 bits", "sha256WithRSAEncryption"},
      {KeyConfig::kRSA3072, "RSA-3072", "RSA 3072 bits", "sha384WithRSAEncryption"},
      {KeyConfig::kRSA4096, "RSA-4096", "RSA 4096 bits", "sha384WithRSAEncryption"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.String());
    // Only the three RSA shapes run on openCryptoki, whose software token has no EC mechanisms
    // here.
    if (!OnSoftHSM() && c.config.KeyType() != KeyType::kRSA) continue;
    auto [cleaner, cleanup] = NewCleaner();
    // Taken before generation and in milliseconds, the unit of the time stamp that ends each
    // label, so that it is a lower bound for the stamp.
    const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    auto generated = GeneratePrivateKey(c.config, {WithPKCS11(client.get(), cleaner.get())});
    ASSERT_TRUE(generated.has_value()) << generated.error().message();
    // The generator returns a more general pointer. The cast reaches the key pair ID, and a null
    // result would mean that the key was not made by the PKCS#11 client.
    auto key = std::dynamic_pointer_cast<CleanableSigner>(*generated);
    ASSERT_NE(key, nullptr);
    const std::string id = key->PKCS11KeyPairID().String();
    EXPECT_TRUE(base::Uuid::Parse(id).has_value()) << id;
    EXPECT_EQ(key->Public().Bits(), c.config.KeyType() == KeyType::kRSA
                                        ? c.config.RSAKeySize()
                                        : CurveBits(c.config.ECCurve()));

    // The independent reader sees both objects with our labels and attributes.
    const std::string listing = Tool("--list-objects");
    const std::string prefix = ":" + c.label_config + ":intermediate.example.com:";
    for (const std::string kind : {"pub", "priv"}) {
      const size_t at = listing.find("label:      Talvex-Morwick:" + kind + prefix);
      ASSERT_NE(at, std::string::npos) << listing;
      // Skips to the time stamp: 27 is "label:" (6), six spaces and the fixed start of the label
      // with its colon (15). For the public P-256 key, kind adds 3 and prefix 35, so the digits
      // begin 65 characters after `at`. stoll stops at the first character that is not a digit.
      const int64_t stamp = std::stoll(listing.substr(at + 27 + kind.size() + prefix.size()));
      EXPECT_GE(stamp, before);
      EXPECT_LE(stamp, before + 60'000);
    }
    EXPECT_NE(listing.find(c.tool_type), std::string::npos) << listing;
    EXPECT_NE(listing.find("ID:         " + HexOf(id)), std::string::npos) << listing;
    const size_t private_object = listing.find("Private Key Object");
    ASSERT_NE(private_object, std::string::npos) << listing;
    // The search starts at the private object, because the public one may have a usage line of its
    // own. The check below cuts the text at the end of that line, so a "sign" further down cannot
    // satisfy it.
    const size_t usage = listing.find("Usage:", private_object);
    EXPECT_NE(listing.substr(usage, listing.find('\n', usage) - usage).find("sign"),
              std::string::npos)
        << listing;
    // "Always sensitive" and "never extractable" describe the key's whole life, not its present
    // state: the private key was made inside the token and could not be read out at any time
    // since.
    EXPECT_NE(listing.find("Access:     sensitive, always sensitive, never extractable"),
              std::string::npos)
        << listing;

    // A CSR signed on the token.
    pki::CertificateRequestTemplate request;
    request.subject.common_name = "intermediate.example.com";
    request.signature_algorithm = c.config.SignatureAlgorithm().value();
    auto csr = pki::CreateCertificateRequest(request, *key);
    ASSERT_TRUE(csr.has_value()) << csr.error().message();
    std::string out;
    // openssl checks the request with the public key inside it, so this also shows that the
    // token's private key and the public key reported by Public() belong together.
    EXPECT_EQ(
        pki::testing::Run("openssl req -verify -noout -in " +
                              dir.Write("req.pem", pki::EncodePem("CERTIFICATE REQUEST", *csr)),
                          &out),
        0)
        << out;

    // The HSM key as an intermediate under an in-memory root signs a leaf.
    pki::CertificateTemplate mid_tmpl;
    mid_tmpl.serial_number = pki::SerialNumber().value();
    mid_tmpl.subject.common_name = "intermediate.example.com";
    mid_tmpl.public_key = key->Public();
    // Starting an hour ago keeps the certificate valid even if openssl's view of the time is
    // slightly behind.
    mid_tmpl.not_before = std::chrono::system_clock::now() - 1h;
    mid_tmpl.not_after = std::chrono::system_clock::now() + 24h;
    mid_tmpl.key_usage = pki::kKeyUsageCertSign | pki::kKeyUsageDigitalSignature;
    mid_tmpl.basic_constraints_valid = true;
    mid_tmpl.is_ca = true;
    // Signed by the root's in-memory key; the token key is only certified here. It signs the leaf
    // further down.
    auto mid = pki::SignCertificate(mid_tmpl, root, key->Public(), *root_key);
    ASSERT_TRUE(mid.has_value()) << mid.error().message();
    // The copy keeps the validity period and the basic constraints flag. What would make the leaf
    // a second CA, or repeat the intermediate's serial number, name or key, is replaced below.
    pki::CertificateTemplate leaf_tmpl = mid_tmpl;
    leaf_tmpl.serial_number = pki::SerialNumber().value();
    leaf_tmpl.subject.common_name = "leaf.example.com";
    leaf_tmpl.dns_names = {"leaf.example.com"};
    leaf_tmpl.public_key = pki::testing::TestKey(1)->Public();
    leaf_tmpl.key_usage = pki::kKeyUsageDigitalSignature;
    leaf_tmpl.is_ca = false;
    auto leaf = pki::SignCertificate(leaf_tmpl, *mid, leaf_tmpl.public_key, *key);
    ASSERT_TRUE(leaf.has_value()) << leaf.error().message();
    const std::string mid_file = dir.Write("mid.pem", pki::EncodeX509(*mid));
    const std::string leaf_file = dir.Write("leaf.pem", pki::EncodeX509(*leaf));
    // Only the root is trusted, and the intermediate is merely offered. The chain therefore holds
    // only if the token's signature on the leaf verifies with the key certified in mid.pem.
    EXPECT_EQ(pki::testing::Run("openssl verify -CAfile " + root_file + " -untrusted " + mid_file +
                                    " " + leaf_file,
                                &out),
              0)
        << out;
    pki::testing::Run("openssl x509 -noout -text -in " + leaf_file, &out);
    EXPECT_NE(out.find("Signature Algorithm: " + c.openssl_algorithm), std::string::npos) << out;

    // Nobody became the owner: the Cleaner destroys both objects.
    cleanup();
    // The label prefix is common to all objects the service creates, so this finds leftovers of
    // either half. Each case thus starts on a token without such objects, which the label searches
    // above depend on.
    EXPECT_EQ(Tool("--list-objects").find("Talvex-Morwick"), std::string::npos);
    EXPECT_EQ(client->DeleteObjectsByID(key->PKCS11KeyPairID()).found, 0);
  }
  EXPECT_TRUE(client->CloseSession(base::Context::Background()).has_value());
}

// An owned pair survives the Cleaner until its owner cleans it up, and closing the
// client waits for that.
TEST_P(PKCS11TokenTest, OwnershipDecidesCleanupAndCloseWaits) {
  auto client = MustTokenClient();
  ASSERT_NE(client, nullptr);
  auto [cleaner, cleanup] = NewCleaner();
  // Both pairs are registered with the same Cleaner, so ownership is the only thing that can
  // explain their different fates.
  auto owned = SomeKey(*client, cleaner.get());
  auto unowned = client->GenerateRSAKey(2048, cleaner.get()).value();
  owned->BecomeOwner();
  cleanup();
  EXPECT_EQ(client->DeleteObjectsByID(unowned->PKCS11KeyPairID()).found, 0);
  std::string listing = Tool("--list-objects");
  EXPECT_NE(listing.find("ID:         " + HexOf(owned->PKCS11KeyPairID().String())),
            std::string::npos);

  // Runs on its own thread because the call blocks. The future of std::async also waits in its
  // destructor, so the owned pair has to be cleaned up before the test returns.
  auto closing = std::async(std::launch::async,
                            [&] { return client->CloseSession(base::Context::Background()); });
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout) << "closed under a live key";
  const std::vector<uint8_t> digest(32, 7);
  // A close that is waiting must not cut off a key still in use: signing goes on working until the
  // owner's Cleanup. Only the digest's length matters here, 32 bytes for SHA-256.
  EXPECT_TRUE(owned->Sign(digest, SignerOpts{Hash::kSHA256}).has_value());
  ASSERT_TRUE(owned->Cleanup().has_value());
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closing.get().has_value());
  EXPECT_EQ(Tool("--list-objects").find("Talvex-Morwick"), std::string::npos);
}

// When the wait runs out, the session is closed all the same and the error reports how many pairs
// were left. The key's later Cleanup then fails, as it has no session to work through.
TEST_P(PKCS11TokenTest, CloseGivesUpWaitingWhenTheContextEnds) {
  auto client = MustTokenClient();
  ASSERT_NE(client, nullptr);
  auto key = SomeKey(*client, nullptr);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto closed = client->CloseSession(ctx);
  // Called only after CloseSession has returned, so it is the 50 ms deadline that ended the wait,
  // as the error text confirms.
  cancel();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(),
            "closed the pkcs11 session with 1 key pair clean-ups outstanding: context deadline "
            "exceeded");
  auto cleaned = key->Cleanup();
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_TRUE(cleaned.error().Is(ErrSessionHasBeenClosed()));
  // The pair stays on the token for a later clean-up by ID.
  EXPECT_NE(Tool("--list-objects").find("Talvex-Morwick"), std::string::npos);
}

// Several threads sign through the one session at once; every signature verifies.
TEST_P(PKCS11TokenTest, ConcurrentSigningIsCorrect) {
  auto client = MustTokenClient();
  ASSERT_NE(client, nullptr);
  // One key of each kind the token offers; on openCryptoki both are RSA. The array holds the base
  // type, hence the cast back to CleanableSigner for the clean-up.
  std::shared_ptr<Signer> keys_in_use[] = {SomeKey(*client, nullptr),
                                           client->GenerateRSAKey(2048, nullptr).value()};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        const std::string text = base::Sprintf("message %d/%d", t, i);
        const std::vector<uint8_t> message(text.begin(), text.end());
        // Threads alternate between the keys, even ones starting with the first and odd ones with
        // the second: thread 1 uses keys 1, 0, 1 and so on. Both keys are thus in demand from
        // several threads throughout the 90 signatures.
        const auto& key = keys_in_use[(t + i) % 2];
        auto digest = Digest(Hash::kSHA256, message).value();
        auto signature = key->Sign(digest, SignerOpts{Hash::kSHA256});
        // Verify is given the message and hashes it itself, so a signature made over another
        // thread's digest would be counted as a failure.
        if (!signature || !Verify(key->Public(), Hash::kSHA256, message, *signature)) ++failures;
      }
    });
  }
  // The threads refer to locals of this test, so they are joined before the counter is read and
  // the keys are cleaned up.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (auto& key : keys_in_use) {
    ASSERT_TRUE(std::dynamic_pointer_cast<CleanableSigner>(key)->Cleanup().has_value());
  }
  EXPECT_TRUE(client->CloseSession(base::Context::Background()).has_value());
}

// A PKCS #1 v1.5 signature covers a DigestInfo that names the hash. Without a hash there is no
// prefix to put before the digest, so the request is refused even though 32 bytes would be a valid
// SHA-256 length.
TEST_P(PKCS11TokenTest, RSASigningNeedsAKnownHash) {
  auto client = MustTokenClient();
  ASSERT_NE(client, nullptr);
  auto key = client->GenerateRSAKey(2048, nullptr).value();
  const std::vector<uint8_t> digest(32, 1);
  auto signature = key->Sign(digest, SignerOpts{Hash::kNone});
  ASSERT_FALSE(signature.has_value());
  EXPECT_EQ(signature.error().message(), "unsupported hash algorithm");
  ASSERT_TRUE(key->Cleanup().has_value());
  EXPECT_TRUE(client->CloseSession(base::Context::Background()).has_value());
}

}  // namespace
}  // namespace morwick::keys
