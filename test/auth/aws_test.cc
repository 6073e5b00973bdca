/*
 * Checks that an Aws authenticator accepts only instance identity documents signed for their own
 * region and allowed by configuration. Test signers produce PKCS#7 documents, and a certificate
 * table extended with their certificates lets Aws verify them; the real regional certificates stay
 * in that table, so a document can also be checked against a key the tests do not hold. Most cases
 * go through Signed, Section and Validate, which build the document, the rules and a fresh
 * authenticator. The keys and table are shared by the tests and stay constant after they are
 * built.
 */
#include "auth/aws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "auth/aws_certificate_table.h"
#include "auth/aws_certificates.h"
#include "base/file.h"
#include "fakes/iid/aws_forge.h"
#include "pki/pem.h"

namespace morwick::auth {
namespace {

using fakes::iid::AwsIdentityDocument;
using fakes::iid::AwsSigner;
using fakes::iid::AwsSignOptions;
using ::testing::HasSubstr;

// Builds an options value inside an expression, so a table entry can change one field and keep the
// defaults for the others.
template <class Options, class Set>
Options With(Set set) {
  Options options;
  set(options);
  return options;
}

// The parameter is a plain function pointer, so only lambdas without captures convert to it. A
// lambda that captures has to go through With<AwsSignOptions> directly, as the tampering test
// does.
AwsSignOptions Sign(void (*set)(AwsSignOptions&)) { return With<AwsSignOptions>(set); }

// Neither test region is in the built-in table, so the certificates found for them come from Keys
// alone.
constexpr std::string_view kRegion = "test-east-1";
constexpr std::string_view kOtherRegion = "test-west-2";

// A signer whose certificate the table lists for kRegion, and a second one listed for
// kOtherRegion.
struct Keys {
  AwsSigner signer = AwsSigner::New().value();
  // A different common name and serial keep this certificate distinguishable from signer's, which
  // uses the defaults.
  AwsSigner other = AwsSigner::New(With<fakes::iid::AwsSignerOptions>([](auto& o) {
                      o.common_name = "Other region";
                      o.serial = 2;
                    })).value();
  std::shared_ptr<const AwsCertificates> table;

  // Both signers are members and thus exist before this body runs. The two JSON objects have
  // different region keys, so update adds the second entry without replacing the first.
  Keys() {
    nlohmann::json extra = nlohmann::json::parse(signer.CertificatesJSON(kRegion));
    extra.update(nlohmann::json::parse(other.CertificatesJSON(kOtherRegion)));
    table = AwsCertificates::Extended(extra.dump()).value();
  }
};

// Built on first use and deliberately never deleted, so every test sees the same keys and nothing
// is destroyed at exit while still in use.
const Keys& TestKeys() {
  static const Keys* keys = new Keys();
  return *keys;
}

// The defaults leave regions empty, which accepts any region, and policies absent, which allows
// every policy. An empty account list is the opposite: it accepts no account.
config::AwsCloudProvider Section(std::vector<std::string> accounts,
                                 std::vector<std::string> regions = {},
                                 config::PolicyNames policies = std::nullopt) {
  config::AwsCloudProvider section;
  section.account_ids = std::move(accounts);
  section.regions = std::move(regions);
  section.allowed_policies = std::move(policies);
  return section;
}

// Always signs with signer, whatever region the document names. Passing a region other than
// kRegion therefore yields a well-formed document whose signature does not match that region's
// certificate.
std::string Signed(std::string_view account, std::string_view region,
                   const AwsSignOptions& options = {}) {
  return TestKeys()
      .signer.Sign(AwsIdentityDocument(account, region, "i-0123456789abcdef0"), options)
      .value();
}

// The Aws object is destroyed on return while callers go on reading the token and authorizer, so
// neither may refer back to it.
base::Result<Authenticated> Validate(const config::AwsCloudProvider& section,
                                     const std::string& document, bool dev_mode = false) {
  Aws aws(section, dev_mode, TestKeys().table);
  return aws.Validate(base::Context::Background(), document);
}

// Returns only what the command writes to standard output. The exit status is dropped, so a caller
// has to judge success from the text.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Owns a file on disk for the length of a scope. The object must outlive every use of path(),
// because the destructor removes the file.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp overwrites the X characters with the name it chose, so this has to be a writable
    // array and not a string literal.
    char name[] = "/tmp/morwick-aws-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it;
    // the content is complete on disk before anyone gets the path. The descriptor from mkstemp
    // only served to create the file.
    std::ofstream(path_) << content;
    close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(AwsCertificatesTest, BuiltinTableIsThePublishedFileAndEveryEntryParses) {
  auto file = base::ReadFile(MORWICK_SOURCE_DIR "/src/auth/data/aws-iid-rsa2048-certificates.json",
                             1 << 20);
  ASSERT_TRUE(file) << file.error().message();
  // ordered_json keeps the key order of the file, which the comparison by index below depends on;
  // the plain json type would sort the regions.
  const nlohmann::ordered_json published = nlohmann::ordered_json::parse(*file);
  // Has to stop the test on a mismatch, since the loop indexes the table by the number of
  // published entries.
  ASSERT_EQ(AwsRegionalCertificateTable().size(), published.size());
  size_t i = 0;
  for (const auto& [region, pem] : published.items()) {
    const AwsRegionCertificate& entry = AwsRegionalCertificateTable()[i++];
    EXPECT_EQ(entry.region, region);
    EXPECT_EQ(entry.pem, pem.get<std::string>()) << region;
  }
  std::shared_ptr<const AwsCertificates> builtin = AwsCertificates::Builtin();
  // With 29 regions counted here and 29 names each found below, a region added to the table fails
  // this line and a renamed one fails the loop.
  EXPECT_EQ(builtin->RegionCount(), 29u);
  for (std::string_view region :
       {"us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "af-south-1",
        "ap-east-1",      "ap-south-2",     "ap-southeast-3", "ap-southeast-4", "ap-south-1",
        "ap-northeast-3", "ap-northeast-2", "ap-southeast-1", "ap-southeast-2", "ap-northeast-1",
        "ca-central-1",   "eu-central-1",   "eu-west-1",      "eu-west-2",      "eu-south-1",
        "eu-west-3",      "eu-south-2",     "eu-north-1",     "eu-central-2",   "me-south-1",
        "me-central-1",   "sa-east-1",      "us-gov-east-1",  "us-gov-west-1"}) {
    const auto& certificates = builtin->GetAwsPublicKeyForRegion(region);
    ASSERT_EQ(certificates.size(), 1u) << region;
    EXPECT_EQ(certificates[0].PublicKey().Bits(), 2048) << region;
  }
  // An unknown region yields an empty list and not an error; turning that into a refusal is left
  // to the caller.
  EXPECT_TRUE(builtin->GetAwsPublicKeyForRegion("xx-test-1").empty());
}

TEST(AwsCertificatesTest, ExtraFileAddsRegionsAndRefusesBadEntries) {
  // us-east-1 is already built in, so the extra certificate joins the existing one: the region
  // count stays at 29 while the region now has two certificates.
  TempFile file(TestKeys().signer.CertificatesJSON("us-east-1"));
  auto extended = AwsCertificates::ExtendedByFile(file.path());
  ASSERT_TRUE(extended) << extended.error().message();
  EXPECT_EQ((*extended)->RegionCount(), 29u);
  EXPECT_EQ((*extended)->GetAwsPublicKeyForRegion("us-east-1").size(), 2u);

  // Messages are matched as substrings because some continue with details, as the one for the
  // unfinished object does after its colon.
  for (auto [json, message] : std::vector<std::pair<std::string, std::string>>{
           {"[]", "invalid AWS certificates document: expected an object"},
           {"{\"r\": 5}", "invalid AWS certificates for region \"r\": expected PEM text"},
           {"{\"r\": \"x\"}", "invalid AWS certificates for region \"r\": failed to decode"},
           {"{", "invalid AWS certificates document: "}}) {
    auto refused = AwsCertificates::Extended(json);
    ASSERT_FALSE(refused) << json;
    EXPECT_THAT(refused.error().message(), HasSubstr(message));
  }
  auto missing = AwsCertificates::ExtendedByFile("/nonexistent/aws.json");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              HasSubstr("while reading the AWS certificates file /nonexistent/aws.json: open"));
}

// Signs one document in six ways and expects the same identity from each, so the form of the
// signature must not affect what is read out of it.
TEST(AwsTest, AcceptsSignaturesInEveryEncoding) {
  const auto section = Section({"123456789012"});
  const std::string document = AwsIdentityDocument("123456789012", kRegion, "i-0abc");
  TempFile content(document);
  TempFile certificate(TestKeys().signer.CertificatePEM());
  TempFile key(TestKeys().signer.KeyPEM());
  // The option -nodetach keeps the document inside the signature, which is where Validate takes it
  // from. Redirecting standard error puts any openssl complaint into the string, so the assertion
  // below shows it on failure.
  const std::string by_openssl =
      Shell("openssl smime -sign -nodetach -md sha256 -outform PEM -in " + content.path() +
            " -signer " + certificate.path() + " -inkey " + key.path() + " 2>&1");
  ASSERT_THAT(by_openssl, HasSubstr("-----BEGIN PKCS7-----"));

  const AwsSigner& signer = TestKeys().signer;
  const std::string der = signer.Sign(document).value();
  // Puts a carriage return before each newline, turning the PEM text into one with CRLF line ends.
  std::string crlf;
  for (char c : der) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::vector<std::pair<std::string, std::string>> signatures;
  signatures.emplace_back("DER", der);
  signatures.emplace_back(
      "streamed BER", signer.Sign(document, Sign([](auto& o) { o.streamed_ber = true; })).value());
  signatures.emplace_back(
      "no signed attributes",
      signer.Sign(document, Sign([](auto& o) { o.signed_attributes = false; })).value());
  signatures.emplace_back(
      "own certificate carried",
      signer.Sign(document, Sign([](auto& o) { o.include_certificate = true; })).value());
  signatures.emplace_back("CRLF line ends", crlf);
  signatures.emplace_back("openssl smime", by_openssl);
  for (const auto& [name, signature] : signatures) {
    auto result = Validate(section, signature);
    ASSERT_TRUE(result) << name << ": " << result.error().message();
    EXPECT_EQ(result->token->Identity(),
              "aws://account/123456789012/region/" + std::string(kRegion) + "/instanceId/i-0abc")
        << name;
  }
  // Method needs no certificates, so the test table is not passed here.
  Aws aws(section, false);
  EXPECT_EQ(aws.Method(), "IID");
}

// Each case breaks one thing and expects the full message, which also pins the order of the
// checks. A document with region "r" but no accountId is reported for the missing attribute, not
// for the unsupported region, so attributes are checked before the region is looked up.
TEST(AwsTest, RefusesEveryBadDocument) {
  const AwsSigner& signer = TestKeys().signer;
  const std::string good = Signed("123456789012", kRegion);
  const std::string doc = AwsIdentityDocument("123456789012", kRegion, "i-1");
  // Signed in the same name and serial as the table's certificate, by another key,
  // and carrying its own certificate.
  const AwsSigner impostor = AwsSigner::New().value();

  struct Case {
    std::string name;
    std::string document;
    std::string message;
  };
  // The region cases differ in what the table holds: xx-test-1 has no certificate at all,
  // us-east-1 has only the built-in one, and test-west-2 has only that of the second signer. The
  // first is reported as unsupported, the other two as failed verification.
  const std::vector<Case> cases = {
      {"no PEM block", "not a signature", "failed to decode the PEM encoded PKCS#7 signature"},
      {"second block", good + good, "failed to decode the PEM encoded PKCS#7 signature"},
      {"trailing text", good + "x", "failed to decode the PEM encoded PKCS#7 signature"},
      {"not PKCS#7", "-----BEGIN PKCS7-----\nMAMCAQE=\n-----END PKCS7-----\n",
       "failed to parse the BER encoded PKCS#7 signature"},
      {"empty content", signer.Sign("").value(),
       "signature does not contain instance identity document"},
      {"not JSON", signer.Sign("{").value(), "failed to unmarshal EC2 instance identity document"},
      {"number id", signer.Sign(R"({"accountId": 1})").value(),
       "failed to unmarshal EC2 instance identity document"},
      {"no account", signer.Sign(R"({"region": "r", "instanceId": "i"})").value(),
       "accountId attribute missing in EC2 instance identity document"},
      {"no region", signer.Sign(R"({"accountId": "1", "instanceId": "i"})").value(),
       "region attribute missing in EC2 instance identity document"},
      {"no instance", signer.Sign(R"({"accountId": "1", "region": "r"})").value(),
       "instanceId attribute missing in EC2 instance identity document"},
      {"unknown region", Signed("123456789012", "xx-test-1"),
       "client request rejected: unsupported region: xx-test-1"},
      {"another region's certificate", Signed("123456789012", "us-east-1"),
       "client request rejected: failed verifying EC2 instance identity document signature for "
       "region us-east-1"},
      {"signed for the other test region", Signed("123456789012", kOtherRegion),
       "client request rejected: failed verifying EC2 instance identity document signature for "
       "region test-west-2"},
      {"impostor carrying its certificate",
       impostor.Sign(doc, Sign([](auto& o) { o.include_certificate = true; })).value(),
       "client request rejected: failed verifying EC2 instance identity document signature "
       "for region test-east-1"},
      {"signing time before validity", Signed("123456789012", kRegion, Sign([](auto& o) {
                                                // 7200 seconds puts the signing time two hours in
                                                // the past, which has to fall before the start of
                                                // the signer's certificate.
                                                o.signing_time = std::time(nullptr) - 7200;
                                              })),
       "client request rejected: failed verifying EC2 instance identity document signature "
       "for region test-east-1"},
      {"signing time after validity", Signed("123456789012", kRegion, Sign([](auto& o) {
                                               // 400 days ahead has to lie beyond the end of the
                                               // signer's certificate; a longer default validity
                                               // would need a larger offset here.
                                               o.signing_time = std::time(nullptr) + 400L * 86400;
                                             })),
       "client request rejected: failed verifying EC2 instance identity document signature "
       "for region test-east-1"},
      {"account not listed", Signed("999999999999", kRegion),
       "not allowed to issue certificate for AWS instance identity document with accountId "
       "999999999999"},
  };
  // One account is listed and no region, so only the unlisted account case is refused by
  // configuration; the others fail earlier.
  for (const Case& c : cases) {
    auto result = Validate(Section({"123456789012"}), c.document);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

// Tampering: the content is changed after signing, with and without signed attributes.
TEST(AwsTest, RefusesTamperedContent) {
  const std::string doc = AwsIdentityDocument("123456789012", std::string(kRegion), "i-1");
  // The two forms are verified differently. With signed attributes the signature covers a set of
  // attributes that holds the content's digest; without them it covers the content directly. A
  // changed byte has to be caught on both paths.
  for (bool attributes : {true, false}) {
    std::string pem =
        TestKeys()
            .signer
            .Sign(doc, With<AwsSignOptions>([&](auto& o) { o.signed_attributes = attributes; }))
            .value();
    // Re-encode with one byte of the content changed: the instance id "i-1" becomes "i-2".
    auto block = pki::DecodePem(pem);
    ASSERT_TRUE(block);
    std::string der(block->bytes.begin(), block->bytes.end());
    auto at = der.find("i-1");
    ASSERT_NE(at, std::string::npos);
    // Replacing one character by another keeps the length, so the DER structure still parses and
    // only the signature check can fail. With "i-1" found at position at, the digit is at at + 2.
    der[at + 2] = '2';
    std::string tampered = pki::EncodePem(
        "PKCS7",
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
    auto result = Validate(Section({"123456789012"}), tampered);
    ASSERT_FALSE(result) << attributes;
    EXPECT_EQ(result.error().message(),
              "client request rejected: failed verifying EC2 instance identity document "
              "signature for region test-east-1");
  }
}

TEST(AwsTest, AccountRegionRulesPoliciesAndDevelopmentMode) {
  const std::string document = Signed("123456789012", kRegion);
  struct Case {
    std::string name;
    config::AwsCloudProvider section;
    bool dev_mode;
    std::string error;  // empty: accepted
  };
  // The two lists treat emptiness differently: an empty region list accepts test-east-1, while an
  // empty account list refuses 123456789012. Development mode skips both, as the last case shows
  // with no accounts and a region that does not match.
  const std::vector<Case> cases = {
      {"listed account, any region", Section({"1", "123456789012"}), false, ""},
      {"listed region", Section({"123456789012"}, {"x", std::string(kRegion)}), false, ""},
      {"region not listed", Section({"123456789012"}, {"us-east-1"}), false,
       "not allowed to issue certificate for AWS instance identity document with region "
       "test-east-1"},
      {"empty account list", Section({}), false,
       "not allowed to issue certificate for AWS instance identity document with accountId "
       "123456789012"},
      {"development mode ignores the lists", Section({}, {"us-east-1"}), true, ""},
  };
  for (const Case& c : cases) {
    auto result = Validate(c.section, document, c.dev_mode);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
  }
  // With no policy list configured the returned authorizer allows any name; with a list it allows
  // only the names on it.
  auto all = Validate(Section({"123456789012"}), document);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->authorizer->Allowed({"anything"}));
  auto some = Validate(Section({"123456789012"}, {}, std::vector<std::string>{"web"}), document);
  ASSERT_TRUE(some);
  EXPECT_TRUE(some->authorizer->Allowed({"web"}));
  EXPECT_FALSE(some->authorizer->Allowed({"db"}));
  // A bad signature stays refused in development mode.
  auto bad = Validate(Section({}), Signed("123456789012", "us-east-1"), true);
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace morwick::auth
