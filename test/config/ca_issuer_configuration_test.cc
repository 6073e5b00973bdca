/*
 * Checks that an issuer configuration document survives the trip from text to record and back. One
 * shared JSON document is decoded and compared field by field, then encoded and decoded again, and
 * the two encodings must match as text. Smaller documents cover the choice of client
 * authentication variant from its type, the refusal of malformed or empty input, and the strict
 * YAML decoder. Several checks depend on the difference between an absent value and an empty one,
 * which has to hold in both directions.
 */
#include "config/ca_issuer_configuration.h"

#include <gtest/gtest.h>

#include <string>

namespace morwick::config::remote {
namespace {

// Serves both the decoding and the round-trip test, so a change here affects the two. It mixes key
// spellings (ID beside id, PKCS11), holds an unknown key and gives the JWKS object an audience
// that this variant does not keep. In the raw string a pair of backslashes reaches the JSON parser
// as an escape and decodes to one backslash.
constexpr char kDocument[] = R"({
  "ID": "cfg-1",
  "name": "edge issuers",
  "unknownTopLevel": {"anything": [1, 2, 3]},
  "subCaProvider": {
    "id": "sub-1", "name": "Sub CA", "validityPeriod": "P30D", "commonName": "edge",
    "organization": "Acme", "country": "NZ", "keyAlgorithm": "EC_P256",
    "PKCS11": {"signingEnabled": true, "partitionLabel": "p1", "pin": "1234",
               "allowedClientLibraries": ["ab12"]},
    "orbPolicyFolderDN": "\\QOR\\Policy\\Sub"
  },
  "clientAuthentication": {"type": "JWT_JWKS", "urls": ["https://keys.example/jwks"],
                           "allowedPolicyIds": ["p-1", "p-9"], "audience": "ignored"},
  "clientAuthorization": {"customClaimsAliases": {"configuration": "cfg", "allowAllPolicies": "all",
                                                  "allowedPolicies": "some"}},
  "policyDefinitions": [{"id": "p-1", "name": "web", "validityPeriod": "P10D",
                         "subject": {"commonName": {"type": "REQUIRED", "minOccurrences": 1}},
                         "keyUsages": ["digitalSignature"], "extendedKeyUsages": ["SERVER_AUTH"],
                         "keyAlgorithm": {"allowedValues": ["EC_P256"], "defaultValue": "EC_P256"}}],
  "policies": [{"id": "old", "name": "older"}],
  "controllerAllowedPolicyIds": [],
  "cloudProviders": {"aws": {"accountIds": ["1"], "regions": ["eu-west-1"], "enabled": true}},
  "minTlsVersion": "TLS12",
  "advancedSettings": {"enableIssuanceAuditLog": true, "requireFIPSCompliantBuild": false}
})";

TEST(CAIssuerConfigurationTest, DecodesEveryRecordWithCaseInsensitiveKeys) {
  auto doc = DecodeCAIssuerConfiguration(kDocument);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ(doc->id, "cfg-1");
  EXPECT_EQ(doc->name, "edge issuers");
  EXPECT_EQ(doc->sub_ca_provider.validity_period, "P30D");
  EXPECT_EQ(doc->sub_ca_provider.orb_policy_folder_dn, "\\QOR\\Policy\\Sub");
  ASSERT_TRUE(doc->sub_ca_provider.pkcs11.has_value());
  EXPECT_TRUE(doc->sub_ca_provider.pkcs11->signing_enabled);
  EXPECT_EQ(doc->sub_ca_provider.pkcs11->pin, "1234");
  EXPECT_EQ(doc->sub_ca_provider.pkcs11->allowed_client_libraries,
            std::vector<std::string>{"ab12"});

  // The type in the document selects one of three optional variants. JWT_JWKS has to fill jwt_jwks
  // and leave the other two empty, because code that reads the record tells the variants apart by
  // which optional is set.
  const ClientAuthentication& auth = doc->client_authentication;
  ASSERT_TRUE(auth.jwt_jwks.has_value());
  EXPECT_FALSE(auth.jwt_oidc.has_value());
  EXPECT_FALSE(auth.jwt_standard_claims.has_value());
  EXPECT_EQ(auth.jwt_jwks->urls, std::vector<std::string>{"https://keys.example/jwks"});
  EXPECT_EQ(auth.jwt_jwks->allowed_policy_ids, (std::vector<std::string>{"p-1", "p-9"}));
  ASSERT_TRUE(doc->client_authorization && doc->client_authorization->custom_claims_aliases);
  EXPECT_EQ(doc->client_authorization->custom_claims_aliases->allow_all_policies, "all");

  ASSERT_TRUE(doc->policy_definitions.has_value());
  ASSERT_EQ(doc->policy_definitions->size(), 1u);
  const Policy& web = doc->policy_definitions->front();
  EXPECT_EQ(web.name, "web");
  ASSERT_TRUE(web.subject && web.subject->common_name);
  EXPECT_EQ(web.subject->common_name->min_occurrences, 1);
  EXPECT_EQ(web.key_algorithm->default_value, "EC_P256");
  // The older list is decoded even though policyDefinitions is present as well. Choosing between
  // the two is left to the merge, so the decoder must not drop either.
  ASSERT_TRUE(doc->policies.has_value());
  EXPECT_EQ(doc->policies->front().name, "older");

  // Absent and empty lists of policy IDs stay apart.
  EXPECT_FALSE(doc->policy_ids.has_value());
  EXPECT_FALSE(doc->unix_socket_allowed_policy_ids.has_value());
  ASSERT_TRUE(doc->controller_allowed_policy_ids.has_value());
  EXPECT_TRUE(doc->controller_allowed_policy_ids->empty());

  ASSERT_TRUE(doc->cloud_providers.aws.has_value());
  EXPECT_TRUE(doc->cloud_providers.aws->enabled);
  EXPECT_FALSE(doc->cloud_providers.aws->allowed_policy_ids.has_value());
  EXPECT_FALSE(doc->cloud_providers.google.has_value());
  // The version stays as the text of the document here; the merge turns it into a protocol number.
  EXPECT_EQ(doc->min_tls_version, "TLS12");
  EXPECT_TRUE(doc->advanced_settings.enable_issuance_audit_log);
}

// Decoding depends on the type value in two ways: it picks the variant, and a missing or unknown
// type fails the whole document.
TEST(CAIssuerConfigurationTest, ClientAuthenticationVariantFollowsType) {
  struct Case {
    std::string object;
    const char* variant;  // nullptr: decoding fails
  };
  // Keys match in any case but type values do not: "TYPE" is accepted as the key, while the value
  // "jwt_oidc" is refused. Scalars and lists differ too: the number 7 becomes the text of
  // audience, but the string "p" is not widened to a list of one ID.
  const Case cases[] = {
      {R"({"type":"JWT_OIDC","baseUrl":"https://idp","audience":"a","allowedPolicyIds":["p"]})",
       "oidc"},
      {R"({"TYPE":"JWT_JWKS","urls":[]})", "jwks"},
      {R"({"type":"JWT_STANDARD_CLAIMS","audience":"a","clients":[{"issuer":"i","jwksUri":"u",
          "subjects":["s"],"allowedPolicyIds":[]}]})",
       "standard"},
      {R"({"type":"jwt_oidc","baseUrl":"https://idp"})", nullptr},
      {R"({"baseUrl":"https://idp"})", nullptr},
      {R"({"type":"JWT_OTHER"})", nullptr},
      {R"({"type":"JWT_OIDC","audience":7})", "oidc"},  // a scalar is taken as its text
      {R"({"type":"JWT_OIDC","allowedPolicyIds":"p"})", nullptr},
  };
  for (const Case& c : cases) {
    auto doc = DecodeCAIssuerConfiguration(R"({"clientAuthentication":)" + c.object + "}");
    if (c.variant == nullptr) {
      ASSERT_FALSE(doc.has_value()) << c.object;
      continue;
    }
    ASSERT_TRUE(doc.has_value()) << c.object << ": " << doc.error().message();
    const ClientAuthentication& auth = doc->client_authentication;
    // Comparing all three flags with the expected name proves that one variant is set and the
    // others are not. For "oidc" the expected values are true, false, false. The conversion to
    // std::string makes this a comparison of characters, not of pointers.
    EXPECT_EQ(auth.jwt_oidc.has_value(), std::string(c.variant) == "oidc") << c.object;
    EXPECT_EQ(auth.jwt_jwks.has_value(), std::string(c.variant) == "jwks") << c.object;
    EXPECT_EQ(auth.jwt_standard_claims.has_value(), std::string(c.variant) == "standard");
  }
  auto lower = DecodeCAIssuerConfiguration(R"({"clientAuthentication":{"type":"jwt_oidc"}})");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().message(), "unknown client authentication type");

  auto oidc = DecodeCAIssuerConfiguration(
      R"({"clientAuthentication":{"type":"JWT_OIDC","baseUrl":"https://idp","audience":"a",
          "allowedPolicyIds":["p"]}})");
  ASSERT_TRUE(oidc.has_value());
  EXPECT_EQ(oidc->client_authentication.jwt_oidc->base_url, "https://idp");
  EXPECT_EQ(oidc->client_authentication.jwt_oidc->allowed_policy_ids,
            std::vector<std::string>{"p"});
}

// Encoding is checked as a fixed point: encode, decode and encode again must give the same text,
// which also requires a stable order of keys.
TEST(CAIssuerConfigurationTest, EncodesBackToAnEquivalentDocument) {
  auto doc = DecodeCAIssuerConfiguration(kDocument);
  ASSERT_TRUE(doc.has_value());
  auto encoded = EncodeCAIssuerConfiguration(*doc);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  // The encoder writes the variant's own fields first and the type last. The audience of the input
  // is gone, since the JWKS variant has no place for it.
  EXPECT_NE(encoded->find(R"("clientAuthentication":{"urls":["https://keys.example/jwks"],)"
                          R"("allowedPolicyIds":["p-1","p-9"],"type":"JWT_JWKS"})"),
            std::string::npos)
      << *encoded;
  EXPECT_NE(encoded->find(R"("controllerAllowedPolicyIds":[])"), std::string::npos);
  // The lower-case p and the closing quote matter: "controllerAllowedPolicyIds" contains PolicyIds
  // with a capital, so the search can match just the plain policyIds key.
  EXPECT_EQ(encoded->find("policyIds\""), std::string::npos);  // absent stays absent
  auto again = DecodeCAIssuerConfiguration(*encoded);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(EncodeCAIssuerConfiguration(*again).value_or(""), *encoded);

  // OIDC is preferred when several variants are set; none is written as null.
  CAIssuerConfiguration both;
  // JWKS is set before OIDC, so the preference cannot come from taking the first variant that was
  // set.
  both.client_authentication.jwt_jwks.emplace();
  both.client_authentication.jwt_oidc.emplace().base_url = "https://idp";
  auto preferred = EncodeCAIssuerConfiguration(both);
  ASSERT_TRUE(preferred.has_value());
  // An empty audience is written as an empty string, but no allowedPolicyIds key stands between it
  // and the type, because that list was not set.
  EXPECT_NE(preferred->find(R"("baseUrl":"https://idp","audience":"","type":"JWT_OIDC")"),
            std::string::npos)
      << *preferred;
  auto none = EncodeCAIssuerConfiguration(CAIssuerConfiguration{});
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_NE(none->find(R"("clientAuthentication":null)"), std::string::npos) << *none;
  // The null written for a record without a variant must be readable again. It is not the same as
  // an object without a type, which is refused.
  auto none_again = DecodeCAIssuerConfiguration(*none);
  ASSERT_TRUE(none_again.has_value()) << none_again.error().message();
  EXPECT_EQ(EncodeCAIssuerConfiguration(*none_again).value_or(""), *none);
}

TEST(CAIssuerConfigurationTest, RefusesMalformedDocuments) {
  const std::string cases[] = {
      "",
      "not json",
      R"({"id": "x")",
      R"({"id": "x"} trailing)",
      R"([1, 2])",
      R"({"subCaProvider": "text"})",
      R"({"advancedSettings": {"enableIssuanceAuditLog": "yes"}})",
      R"({"policyDefinitions": [{"subject": {"commonName": {"minOccurrences": 1.5}}}]})",
      std::string(200, '[') + std::string(200, ']'),
      std::string(kMaxDocumentSize + 1, ' '),
  };
  for (const std::string& text : cases) {
    // The text is cut to 80 characters because the last case is longer than kMaxDocumentSize and
    // would flood the failure output.
    EXPECT_FALSE(DecodeCAIssuerConfiguration(text).has_value()) << text.substr(0, 80);
  }
  // A document without content is refused by both decoders, with its own kind.
  for (const char* text : {"null", " null\n"}) {
    auto empty = DecodeCAIssuerConfiguration(text);
    ASSERT_FALSE(empty.has_value()) << text;
    // The error kind lets a caller tell a document without content from a broken one without
    // comparing messages.
    EXPECT_TRUE(empty.error().Is<EmptyDocumentError>()) << empty.error().message();
  }
  for (const char* text : {"", "---\n", "null\n", "~", "# only a comment\n"}) {
    auto empty = DecodeCAIssuerConfigurationYAMLStrict(text);
    ASSERT_FALSE(empty.has_value()) << text;
    EXPECT_EQ(empty.error().message(), "the configuration document is empty");
    EXPECT_TRUE(empty.error().Is<EmptyDocumentError>());
  }
  // What the strict decoder accepts encodes.
  for (const char* text : {"{}", "id: x\n"}) {
    // An empty mapping is a document with content, unlike null, so it decodes to a record in which
    // nothing is set.
    auto decoded = DecodeCAIssuerConfigurationYAMLStrict(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_TRUE(EncodeCAIssuerConfiguration(*decoded).has_value()) << text;
  }
  // null values leave the document as it is.
  auto nulls = DecodeCAIssuerConfiguration(
      R"({"id": null, "clientAuthentication": null, "policyDefinitions": null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message();
  EXPECT_FALSE(nulls->policy_definitions.has_value());
}

}  // namespace
}  // namespace morwick::config::remote
