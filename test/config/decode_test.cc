// Decoding of configuration documents: key matching, types, absence.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "config/parse.h"

namespace morwick::config {
namespace {

using namespace std::chrono_literals;

// One row of the table below: a YAML text and either the exact error message or a check on the
// decoded result.
struct DecodeCase {
  // Becomes the suffix of the test name, so it has to be unique and made of letters and digits.
  std::string name;
  std::string yaml;
  std::string error;  // empty: decoding succeeds
  // Does nothing by default, so rows that expect an error can leave it out.
  std::function<void(const Config&)> check = [](const Config&) {};
};

// GoogleTest finds this by argument-dependent lookup, which is why it sits in the namespace of
// DecodeCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

// Rows with an error stop after the message has been compared in full, so their check does not
// run. The check comes last because an ASSERT inside the lambda leaves just the lambda, not this
// test body.
TEST_P(DecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  base::Result<Config> config = UnmarshalConfig(c.yaml);
  if (!c.error.empty()) {
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(config.has_value()) << config.error().message();
  c.check(*config);
}

// Several rows sit at a limit. Port 70000 exceeds 65535, the largest uint16. The duration
// 86400000000000 is 24 x 3600 seconds times 10^9 nanoseconds, so 24h. In the nesting row, "a: "
// takes 3 columns and the brackets 6000, so column 6004 is the one just past the last bracket.
// Error messages name the full path of the field, with an index such as policies[1] inside lists.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTest,
    testing::Values(
        DecodeCase{"EmptyDocumentHasEverySectionAbsent", "", "",
                   [](const Config& c) {
                     // With no bootstrap variant set, both Type and Mode answer "unknown" instead
                     // of failing, so they can be called before validation.
                     EXPECT_EQ(c.bootstrap.Type(), "unknown");
                     EXPECT_EQ(c.bootstrap.Mode(), "unknown");
                     EXPECT_FALSE(c.signer || c.controller || c.server || c.identity_document);
                     EXPECT_TRUE(c.policies.empty());
                   }},
        DecodeCase{"KeysMatchCaseInsensitively",
                   "BOOTSTRAP:\n  File:\n    CertificateFile: /c.pem\n    privatekeyfile: /k.pem\n",
                   "",
                   [](const Config& c) {
                     ASSERT_TRUE(c.bootstrap.file);
                     EXPECT_EQ(c.bootstrap.file->certificate_file.path, "/c.pem");
                     EXPECT_EQ(c.bootstrap.file->private_key_file.path, "/k.pem");
                     // Type names the variant that is set, while Mode groups variants: file gives
                     // "dev", and the kova row further down gives "talvex".
                     EXPECT_EQ(c.bootstrap.Type(), "file");
                     EXPECT_EQ(c.bootstrap.Mode(), "dev");
                   }},
        DecodeCase{"MisspeltKeysAreIgnored", "polices:\n- name: web\nsigner: {inMemory: true}\n",
                   "",
                   [](const Config& c) {
                     // An unknown key is dropped without an error, so the misspelling shows up
                     // just as an empty policies list. The signer beside it is still decoded.
                     EXPECT_TRUE(c.policies.empty());
                     EXPECT_EQ(c.signer->in_memory, true);
                   }},
        DecodeCase{"ScalarsForTextFieldsKeepTheirText",
                   "bootstrap:\n  selfSigned:\n    trustRootDirectory: true\n    csr:\n"
                   "      commonName: 0x10\n      duration: 1.5\n",
                   "",
                   [](const Config& c) {
                     // Text fields take the scalar as it was written: 0x10 is not turned into 16,
                     // nor 1.5 into a number and back. The reverse does not hold, as the port rows
                     // show: quoted digits are refused for a number.
                     EXPECT_EQ(c.bootstrap.self_signed->trust_root_directory, "true");
                     EXPECT_EQ(c.bootstrap.self_signed->csr->common_name, "0x10");
                     EXPECT_EQ(c.bootstrap.self_signed->csr->duration, "1.5");
                   }},
        DecodeCase{"TextForAPortFails", "server:\n  rest:\n    port: https\n",
                   "cannot unmarshal string into field server.rest.port of type uint16"},
        DecodeCase{"QuotedNumberForAPortFails", "server: {grpc: {port: \"8443\"}}",
                   "cannot unmarshal string into field server.grpc.port of type uint16"},
        DecodeCase{"PortOutOfRangeFails", "server: {rest: {port: 70000}}",
                   "cannot unmarshal number 70000 into field server.rest.port of type uint16"},
        DecodeCase{"MaxCSRDurationIsNanoseconds", "controller: {maxCSRDuration: 86400000000000}",
                   "", [](const Config& c) { EXPECT_EQ(c.controller->max_csr_duration, 24h); }},
        DecodeCase{"MaxCSRDurationAsDurationTextFails", "controller: {maxCSRDuration: 24h}",
                   "cannot unmarshal string into field controller.maxCSRDuration of type int64 "
                   "(nanoseconds)"},
        DecodeCase{"ClientIDIsAUuid",
                   "bootstrap: {kova: {auth: {clientID: 6BA7B810-9DAD-11D1-80B4-00C04FD430C8}}}",
                   "",
                   [](const Config& c) {
                     // The ID is given in capitals and printed in lower case, so the comparison is
                     // with the normal form and not with the input.
                     EXPECT_EQ(c.bootstrap.kova->auth->client_id.String(),
                               "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
                     EXPECT_EQ(c.bootstrap.Mode(), "talvex");
                   }},
        DecodeCase{"NilClientIDDecodes",
                   "bootstrap: {kova: {auth: {clientID: 00000000-0000-0000-0000-000000000000}}}",
                   "",
                   [](const Config& c) { EXPECT_TRUE(c.bootstrap.kova->auth->client_id.IsNil()); }},
        DecodeCase{"InvalidClientIDFails", "bootstrap: {kova: {auth: {clientID: abc}}}",
                   "field bootstrap.kova.auth.clientID: invalid UUID length: 3"},
        DecodeCase{"AbsentAndEmptyListsStayApart",
                   "controller: {allowedPolicies: []}\n"
                   "server: {authentication: {unixSocket: {}, jwt: {allowedPolicies: ~}}}\n",
                   "",
                   [](const Config& c) {
                     // Three spellings give two outcomes: [] is a present, empty list, while a
                     // missing key and an explicit null (~) both leave the list absent.
                     ASSERT_TRUE(c.controller->allowed_policies.has_value());
                     EXPECT_TRUE(c.controller->allowed_policies->empty());
                     EXPECT_FALSE(c.server->authentication->unix_socket->allowed_policies);
                     EXPECT_FALSE(c.server->authentication->jwt->allowed_policies);
                   }},
        DecodeCase{"NullRecordIsAbsentEmptyRecordIsPresent", "signer:\nserver: {}\n", "",
                   [](const Config& c) {
                     // A key with nothing after it is null in YAML and leaves the record absent.
                     // The braces of "server: {}" make the record present with its own fields
                     // unset.
                     EXPECT_FALSE(c.signer.has_value());
                     ASSERT_TRUE(c.server.has_value());
                     EXPECT_FALSE(c.server->rest.has_value());
                   }},
        DecodeCase{"YamlBooleans",
                   "signer: {inMemory: no}\ncontroller: {cert-manager: {checkApproval: yes}}", "",
                   [](const Config& c) {
                     // Plain yes and no count as booleans, as in YAML 1.1. In quotes a value is a
                     // string, and the next row shows that even "true" is then refused.
                     EXPECT_EQ(c.signer->in_memory, false);
                     EXPECT_EQ(c.controller->cert_manager->check_approval, true);
                     EXPECT_FALSE(c.controller->cert_manager->ca_root_chain_population);
                   }},
        DecodeCase{"QuotedBooleanFails", "signer: {inMemory: \"true\"}",
                   "cannot unmarshal string into field signer.inMemory of type bool"},
        DecodeCase{"ListWhereRecordExpectedFails", "bootstrap: [file]",
                   "cannot unmarshal array into field bootstrap of type object"},
        DecodeCase{"WrongTypeInsideAListNamesTheIndex",
                   "policies:\n- name: a\n- name: b\n  keyUsages: digitalSignature\n",
                   "cannot unmarshal string into field policies[1].keyUsages of type array"},
        DecodeCase{
            "KeysWithDashesDotsAndReservedWords",
            "controller:\n  kubernetes-csr: {signerName: example.com/x}\n"
            "bootstrap:\n  orb:\n    connection:\n      reference: {namespace: ns}\n"
            "      inline: {accessToken: [{environmentVariable: {names: [T]}}]}\n"
            "server:\n  authentication: {jwt: {static: {publicKeyFile: /jwt.pem}}}\n"
            "  authorization:\n    customClaimsAliases:\n"
            "      talvex-morwick.allowedPolicies: pols\n",
            "",
            [](const Config& c) {
              EXPECT_EQ(c.controller->kubernetes_csr->signer_name, "example.com/x");
              // The trailing underscore exists because namespace, inline and static are reserved
              // words in C++. The keys in the document are written without it.
              EXPECT_EQ(c.bootstrap.orb->connection.reference->namespace_, "ns");
              // Access through at() throws on an empty list, which GoogleTest reports as a
              // failure; plain indexing would be undefined behaviour.
              EXPECT_EQ(c.bootstrap.orb->connection.inline_->access_token.at(0)
                            .environment_variable->names.at(0),
                        "T");
              EXPECT_EQ(c.server->authentication->jwt->static_->public_key_file.path, "/jwt.pem");
              // The dot in "talvex-morwick.allowedPolicies" is part of a single key and does not
              // lead into a nested record.
              EXPECT_EQ(c.server->authorization->custom_claims_aliases->allowed_policies, "pols");
            }},
        DecodeCase{"PolicyRules",
                   "policies:\n- name: web\n  subject:\n    commonName: {type: REQUIRED, "
                   "minOccurrences: 1, maxOccurrences: 1, allowedValues: ['*.example.com']}\n"
                   "  keyAlgorithm: {defaultValue: EC_P256}\n",
                   "",
                   [](const Config& c) {
                     // The pattern is quoted in the document because a plain scalar cannot start
                     // with an asterisk: YAML would read it as an alias.
                     const Property& cn = *c.policies.at(0).subject->common_name;
                     EXPECT_EQ(cn.type, "REQUIRED");
                     EXPECT_EQ(cn.max_occurrences, 1);
                     EXPECT_EQ(cn.allowed_values.at(0), "*.example.com");
                     EXPECT_FALSE(c.policies.at(0).sans.has_value());
                   }},
        DecodeCase{"JsonDocument",
                   R"({"signer": {"inMemory": true}, "server": {"rest": {"port": 8443}}})", "",
                   [](const Config& c) { EXPECT_EQ(c.server->rest->port, 8443); }},
        DecodeCase{"ScalarDocumentFails", "just some text",
                   "cannot unmarshal string into a configuration object"},
        DecodeCase{"DeeplyNestedYamlFails", "a: " + std::string(3000, '[') + std::string(3000, ']'),
                   "yaml: line 1, column 6004: the document is nested too deeply"},
        DecodeCase{"MalformedYamlFails", "server: {rest: [",
                   "yaml: line 1, column 1: end of sequence flow not found"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// This plain TEST can share the name DecodeTest with the parameterised suite, since that one is
// registered with its prefix as Cases/DecodeTest.
TEST(DecodeTest, GarbageNeverCrashes) {
  std::string binary;
  // Gives the same bytes on each run. As 7919 is odd, i * 7919 modulo 256 passes through all 256
  // values before repeating, so each byte value occurs 16 times in 4096.
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 7919) % 256));
  // The explicit length keeps the three zero bytes, which would otherwise end the string at once.
  // Other inputs are an alias inside its own anchor, very deep nesting and a repeated key.
  for (const std::string& text :
       {binary, std::string("\0\0\0", 3), std::string(100000, '['), std::string("&a [*a]"),
        std::string("a: &x {b: *x}"), std::string("- - - - -"), std::string("{a: 1, a: 2}")}) {
    // Success and failure are both acceptable here. The test asks for a return without a crash
    // and, on failure, for a message.
    base::Result<Config> config = UnmarshalConfig(text);
    if (!config) {
      EXPECT_FALSE(config.error().message().empty());
    }
  }
}

// A short text can expand enormously through aliases, so the limit has to count values after
// expansion and not the bytes of the input.
TEST(DecodeTest, AliasesCannotMultiplyWithoutBound) {
  std::string text = "k: &k [";
  for (int i = 0; i < 1000; ++i) text += "a,";
  // The list k has 1001 items and is reached through one policy plus 2000 aliases of it. That
  // makes 2001 x 1001 = 2003001 values from about 12 KB of text, twice the limit of 1000000.
  text += "a]\npolicies:\n- &p {keyUsages: *k}\n";
  for (int i = 0; i < 2000; ++i) text += "- *p\n";
  base::Result<Config> config = UnmarshalConfig(text);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "the document holds more than 1000000 values");
}

}  // namespace
}  // namespace morwick::config
