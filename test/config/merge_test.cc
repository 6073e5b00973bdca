/*
 * Checks how a configuration document from the control plane is merged into a local configuration.
 * The tests parse a local YAML text and a JSON document, pass both to ValidateAndMerge, which
 * changes the local configuration in place, and inspect the result. A local file that sets
 * something the document owns must be refused before anything is written. Otherwise the merge
 * fills the sections that the local file declares and replaces policy IDs by policy names.
 */
#include "config/merge.h"

#include <gtest/gtest.h>

#include "config/parse.h"
#include "config/validate.h"

namespace morwick::config {
namespace {

Config Local(std::string_view yaml) {
  auto config = UnmarshalConfig(yaml);
  EXPECT_TRUE(config.has_value()) << config.error().message();
  return *config;
}

remote::CAIssuerConfiguration Document(std::string_view json) {
  auto document = remote::DecodeCAIssuerConfiguration(json);
  EXPECT_TRUE(document.has_value()) << document.error().message();
  return *document;
}

// The kova variant is what makes the merge apply, and the refusal message names it. The text ends
// with a newline so that tests can append further top-level sections.
constexpr char kBootstrap[] =
    "bootstrap:\n"
    "  kova:\n"
    "    url: https://kova.example\n"
    "    csr: {instanceNaming: edge}\n"
    "    auth: {privateKeyFile: /dev/null, clientID: 3f1c1d5e-8a51-4c1a-9a3e-6d2f5b7c9e01}\n";

// The client may use p-1 and p-9, but only p-1 is defined, which leaves one ID without a name. The
// controller list has one entry and the Unix socket list is present but empty.
constexpr char kMergedDocument[] = R"({
  "id": "cfg-1", "name": "edge issuers",
  "clientAuthentication": {"type": "JWT_JWKS", "urls": ["https://idp.example/jwks"],
                           "allowedPolicyIds": ["p-1", "p-9"]},
  "policyDefinitions": [{"id": "p-1", "name": "web", "validityPeriod": "P10D"}],
  "controllerAllowedPolicyIds": ["p-1"],
  "unixSocketAllowedPolicyIds": [],
  "cloudProviders": {"aws": {"accountIds": ["123"], "regions": ["eu-west-1"],
                             "allowedPolicyIds": ["p-1"], "enabled": true}},
  "minTlsVersion": "TLS12"
})";

TEST(MergeTest, RefusesControlPlaneOwnedSettingsAndMergesNothing) {
  // Pairs of local YAML and the names expected in the message. The names are sorted and not in
  // file order: signer comes first in the first text but second in the message. An empty value
  // counts as set, so allowedPolicies: [] and authorization: {} are refused too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"signer: {inMemory: true}\npolicies: [{name: a}]\n", "policies, signer"},
      {"controller: {allowedPolicies: []}\n", "controller.allowedPolicies"},
      {"server:\n  rest: {port: 1, tls: {minTlsVersion: 771}}\n  authorization: {}\n"
       "identityDocument: {cloudProviders: {}, server: {port: 2, tls: {minTlsVersion: 772}}}\n",
       "identityDocument.cloudProviders, identityDocument.server.tls.minTlsVersion, "
       "server.authorization, server.rest.tls.minTlsVersion"},
      {"acme: {port: 3, tls: {minTlsVersion: 772}}\n", "acme.tls.minTlsVersion"},
  };
  for (const auto& [local, names] : cases) {
    Config config = Local(std::string(kBootstrap) + local);
    // The copy has to be taken before the call, because the merge writes into config itself.
    const Config before = config;
    auto merged = ValidateAndMerge(config, Document(kMergedDocument));
    ASSERT_FALSE(merged.has_value()) << local;
    EXPECT_EQ(merged.error().message(),
              "please remove the following fields from your local configuration file: [" + names +
                  "]. Why? Because the configuration file contains 'bootstrap.kova', so those "
                  "settings will be downloaded from the bootstrap server");
    EXPECT_EQ(config.signer.has_value(), before.signer.has_value());
    EXPECT_EQ(config.policies.size(), before.policies.size());
  }
  // A controller without the key is accepted and filled from the document.
  Config config = Local(std::string(kBootstrap) + "controller: {}\n");
  ASSERT_TRUE(ValidateAndMerge(config, Document(kMergedDocument)).has_value());
  // The document lists the ID p-1; the merge looks it up in the definitions and stores the name
  // "web".
  EXPECT_EQ(config.controller->allowed_policies, std::vector<std::string>{"web"});
}

TEST(MergeTest, WritesTheDocumentIntoTheLocalSections) {
  // The listeners differ on purpose: rest has TLS with DNS names, grpc uses a Unix socket, and the
  // identity document server has an empty TLS record.
  Config config = Local(std::string(kBootstrap) +
                        "server:\n"
                        "  rest: {port: 8443, tls: {dnsNames: [a.example]}}\n"
                        "  grpc: {uds: {socketPath: /tmp/g.sock}}\n"
                        "identityDocument: {server: {port: 8445, tls: {}}}\n"
                        "acme: {port: 8555, tls: {dnsNames: [a.example]}}\n");
  ASSERT_TRUE(ValidateAndMerge(config, Document(kMergedDocument)).has_value());

  // The document says nothing about a signer; the merge itself sets the one in memory.
  EXPECT_EQ(config.signer->in_memory, true);
  const Authentication& authentication = *config.server->authentication;
  ASSERT_TRUE(authentication.jwt.has_value());
  EXPECT_EQ(authentication.jwt->jwks->urls, std::vector<std::string>{"https://idp.example/jwks"});
  // p-9 is not defined: its name is empty, which validation reports.
  EXPECT_EQ(authentication.jwt->allowed_policies, (std::vector<std::string>{"web", ""}));
  // An optional equals a vector only when it holds a value, so this also proves that the empty
  // list did not become absent.
  EXPECT_EQ(authentication.unix_socket->allowed_policies, std::vector<std::string>{});
  // The document's name goes into configuration and its id into configuration_id.
  EXPECT_EQ(config.server->authorization->configuration, "edge issuers");
  EXPECT_EQ(config.server->authorization->configuration_id, "cfg-1");
  EXPECT_FALSE(config.server->authorization->custom_claims_aliases.has_value());
  // 771 is 0x0303, the protocol number of TLS 1.2, and 772 (0x0304) that of TLS 1.3. Only the
  // version is written: the DNS names from the local file remain.
  EXPECT_EQ(config.server->rest->tls->min_tls_version, 771);
  EXPECT_EQ(config.server->rest->tls->dns_names, std::vector<std::string>{"a.example"});
  EXPECT_FALSE(config.server->grpc->tls.has_value());  // a Unix socket has no TLS
  EXPECT_EQ(config.identity_document->server->tls->min_tls_version, 771);
  EXPECT_EQ(config.acme->tls->min_tls_version, 771);
  EXPECT_EQ(config.identity_document->cloud_providers->aws->account_ids,
            std::vector<std::string>{"123"});
  EXPECT_EQ(config.identity_document->cloud_providers->aws->allowed_policies,
            std::vector<std::string>{"web"});
  EXPECT_FALSE(config.identity_document->cloud_providers->google.has_value());
  ASSERT_EQ(config.policies.size(), 1u);
  EXPECT_EQ(config.policies[0].name, "web");

  // Defaults are filled in before validation. The result is expected to fail, because the empty
  // name left by p-9 matches no policy.
  Default(config);
  auto valid = Validate(config);
  ASSERT_FALSE(valid.has_value());
  EXPECT_NE(valid.error().message().find("policy name not found in list of policies"),
            std::string::npos)
      << valid.error().message();
}

TEST(MergeTest, VariantsAndVersions) {
  struct Case {
    std::string authentication;
    std::string min_tls;
    bool jwt;
    bool authorization;
    uint16_t version;
  };
  // The two plain JWT types fill jwt and authorization; standard claims fill neither. The versions
  // show that anything here but an exact "TLS12" gives 772: "tls12" in lower case and an empty
  // text do so as well.
  const std::vector<Case> cases = {
      {R"({"type":"JWT_OIDC","baseUrl":"https://idp","audience":"m","allowedPolicyIds":[]})",
       "TLS13", true, true, 772},
      {R"({"type":"JWT_STANDARD_CLAIMS","audience":"m","clients":[{"issuer":"i","jwksUri":"u",
          "subjects":["s"],"allowedPolicyIds":["p-1"]}]})",
       "tls12", false, false, 772},
      {R"({"type":"JWT_JWKS","urls":["u"]})", "", true, true, 772},
  };
  for (const Case& c : cases) {
    // The empty TLS record is needed, as the merge sets the minimum version only where TLS is
    // configured.
    Config config = Local(std::string(kBootstrap) + "server: {rest: {port: 1, tls: {}}}\n");
    // Client authorization is present in each case, so its absence after the merge in the second
    // one is due to the authentication type.
    const std::string json = R"({"id":"i","name":"n","clientAuthentication":)" + c.authentication +
                             R"(,"minTlsVersion":")" + c.min_tls + R"(",
        "clientAuthorization":{"customClaimsAliases":{"configuration":"c",
        "allowAllPolicies":"a","allowedPolicies":"p"}}})";
    ASSERT_TRUE(ValidateAndMerge(config, Document(json)).has_value()) << json;
    EXPECT_EQ(config.server->authentication->jwt.has_value(), c.jwt) << json;
    EXPECT_EQ(config.server->authorization.has_value(), c.authorization) << json;
    if (c.authorization) {
      EXPECT_EQ(config.server->authorization->custom_claims_aliases->allow_all_policies, "a");
    } else {
      const auto& clients = config.server->authentication->jwt_standard_claims->clients;
      ASSERT_EQ(clients.size(), 1u);
      // The audience stands once beside the clients in the document and is copied into the client
      // entry.
      EXPECT_EQ(clients[0].audience, "m");
      EXPECT_EQ(clients[0].allowed_policies, std::vector<std::string>{""});  // no definitions
    }
    EXPECT_EQ(config.server->rest->tls->min_tls_version, c.version) << json;
  }
}

// What counts is whether policyDefinitions is present, not whether it has entries: an empty list
// still wins over the older policies and leaves none.
TEST(MergeTest, OlderPolicyFormIsUsedOnlyWithoutDefinitions) {
  const std::string older = R"({"clientAuthentication":{"type":"JWT_JWKS","urls":[]},
      "policies":[{"id":"o","name":"older"}]})";
  const std::string both = R"({"clientAuthentication":{"type":"JWT_JWKS","urls":[]},
      "policies":[{"id":"o","name":"older"}],"policyDefinitions":[]})";
  Config config = Local(kBootstrap);
  ASSERT_TRUE(ValidateAndMerge(config, Document(older)).has_value());
  ASSERT_EQ(config.policies.size(), 1u);
  EXPECT_EQ(config.policies[0].name, "older");
  // Starts again from a fresh configuration, since the first merge has set the signer and the
  // policies, and a second one would refuse them as local settings.
  config = Local(kBootstrap);
  ASSERT_TRUE(ValidateAndMerge(config, Document(both)).has_value());
  EXPECT_TRUE(config.policies.empty());
}

}  // namespace
}  // namespace morwick::config
