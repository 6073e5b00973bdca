// Defaults and validation, driven through the real Default and Validate with
// configuration snippets and their expected aggregated error texts.
#include "config/validate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "config/marshal.h"
#include "config/parse.h"

namespace morwick::config {
namespace {

const std::string kSource = MORWICK_SOURCE_DIR;

constexpr char kPolicies[] =
    "policies:\n- name: web\n  validityPeriod: P10D\n  keyUsages: [digitalSignature]\n"
    "  extendedKeyUsages: [SERVER_AUTH]\n"
    "  keyAlgorithm: {allowedValues: [EC_P256], defaultValue: EC_P256}\n";
constexpr char kDevBootstrap[] =
    "bootstrap:\n  file: {certificateFile: $CERT, privateKeyFile: $KEY}\n";
constexpr char kInMemory[] = "signer: {inMemory: true}\n";
constexpr char kUnixSocketServer[] = "server:\n  rest:\n    uds: {socketPath: /tmp/m.sock}\n";
constexpr char kStandardClaims[] =
    "  authentication:\n    jwtStandardClaims:\n      clients:\n"
    "      - {issuer: 'https://idp.example.com', audience: morwick, subjects: [svc]}\n";

// Temporary files that snippets refer to as $DIR, $CERT, $KEY, $GARBAGE,
// $KUBECONFIG; an in-cluster environment with nothing in it.
class ValidateTest : public testing::Test {
 protected:
  ValidateTest() {
    dir_ = std::filesystem::path(testing::TempDir()) / "validate" /
           testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "a-directory");
    vars_ = {{"$DIR", dir_.string()},
             {"$CERT", kSource + "/deploy/examples/dev/signing.crt"},
             {"$KEY", kSource + "/deploy/examples/dev/signing.key"},
             {"$GARBAGE", Write("garbage", "\x01\x02 not PEM at all \xff")},
             {"$KUBECONFIG",
              Write("kubeconfig",
                    "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
                    "clusters: [{name: k, cluster: {server: 'https://127.0.0.1:6443'}}]\n"
                    "users: [{name: u, user: {token: t}}]\n")}};
    no_cluster_.getenv = [](std::string_view) { return std::string(); };
    no_cluster_.token_file = (dir_ / "no-token").string();
    no_cluster_.ca_file = (dir_ / "no-ca").string();
  }

  std::string Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return (dir_ / name).string();
  }

  std::string Expand(std::string text) const {
    for (const auto& [name, value] : vars_) {
      for (size_t pos; (pos = text.find(name)) != std::string::npos;)
        text.replace(pos, name.size(), value);
    }
    return text;
  }

  Config Load(const std::string& yaml) const {
    base::Result<Config> config = UnmarshalConfig(Expand(yaml));
    EXPECT_TRUE(config) << config.error().message();
    return config.value_or(Config{});
  }

  // The aggregated text of Default then Validate; empty when valid.
  std::string Check(const std::string& yaml) const {
    Config config = Load(yaml);
    Default(config);
    base::Status status = Validate(config, no_cluster_);
    return status ? "" : status.error().message();
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> vars_;
  kube::InClusterEnvironment no_cluster_;
};

struct Case {
  std::string yaml;
  std::string want;  // expanded like the snippet; empty: valid
};

TEST_F(ValidateTest, WholeConfiguration) {
  const std::string dev = std::string(kDevBootstrap) + kInMemory;
  const std::string valid_dev = dev + kUnixSocketServer + kPolicies;
  for (const Case& c : {
           Case{"",
                "[bootstrap: Required value: must supply exactly one of: file, selfSigned, kova, "
                "orb, signer: Forbidden: must supply exactly one of: inMemory, file, .: Required "
                "value: must supply at least one of: controller, server, identityDocument, "
                "policies: Required value: at least one policy is required]"},
           Case{valid_dev, ""},
           Case{std::string(kDevBootstrap) + kUnixSocketServer + kPolicies,
                "signer: Forbidden: must supply exactly one of: inMemory, file"},
           Case{std::string(kDevBootstrap) + "signer: {inMemory: false}\n" + kUnixSocketServer +
                    kPolicies,
                "signer: Forbidden: must supply exactly one of: inMemory, file"},
           Case{std::string(kDevBootstrap) +
                    "signer: {inMemory: true, file: {certificateFile: $CERT, privateKeyFile: "
                    "$KEY}}\n" +
                    kUnixSocketServer + kPolicies,
                "signer: Forbidden: must supply exactly one of: inMemory, file"},
           Case{dev + "server:\n  rest: {port: 8443, tls: {ipAddress: 10.0.0.1}}\n" + kPolicies,
                "..server.authentication: Required value: must define server authentication"},
           // Unix-socket listeners need no authentication here.
           Case{dev +
                    "server:\n  authorization: {configuration: c}\n  grpc:\n    uds: "
                    "{socketPath: /tmp/g.sock}\n" +
                    kPolicies,
                "..server.authorization: Forbidden: should not define authorization when "
                "authentication is not defined"},
           Case{dev +
                    "controller:\n  kubeconfigFile: $KUBECONFIG\n  cert-manager: {groupName: "
                    "cert-manager.io}\n  allowedPolicies: [missing, web]\n" +
                    kPolicies,
                "..controller.allowedPolicies[0]: Invalid value: \"missing\": policy name not "
                "found in list of policies"},
           Case{dev + "controller:\n  kubernetes-csr: {signerName: example.com/morwick}\n" +
                    kPolicies,
                "..controller.kubeconfigFile: Invalid value: \"\": unable to load in-cluster "
                "configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
                "defined"},
           Case{dev +
                    "controller:\n  kubeconfigFile: $DIR/none\n  cert-manager: {caFile: "
                    "$GARBAGE}\n  kubernetes-csr: {}\n" +
                    kPolicies,
                "[..controller.kubeconfigFile: Invalid value: \"$DIR/none\": open $DIR/none: no "
                "such file or directory, ..controller.cert-manager.groupName: Required value: "
                "must define issuer group to watch, ..controller.cert-manager.caFile: Invalid "
                "value: \"$GARBAGE\": failed to decode any certificate PEM block, "
                "..controller.kubernetes-csr.signerName: "
                "Required value: must define signer name to watch, ..controller: Required value: "
                "must supply exactly one of: cert-manager, kubernetes-csr]"},
           Case{dev + "server:\n" + kStandardClaims +
                    "  rest: {port: 8443, tls: {dnsNames: ['', a.example.com, '']}}\n" + kPolicies,
                "..server.rest.tls.dnsNames: Required value: dnsNames cannot be empty"},
           Case{dev + "server:\n" + kStandardClaims +
                    "  authorization: {}\n  grpc: {port: 0, tls: {ipAddress: 10.0.0.300}}\n"
                    "  rest: {port: 8443, uds: {}, tls: {}}\n" +
                    kPolicies,
                "[..server.authorization: Forbidden: should not define authorization when using "
                "standard claim authentication, ..server.grpc.port: Required value: must supply a "
                "valid port number, ..server.grpc.tls.ipAddress: Invalid value: "
                "\"10.0.0.300\": invalid ip address, ..server.rest.port: Forbidden: no port is "
                "allowed when using unix domain socket, ..server.rest.tls: Forbidden: no TLS "
                "properties are allowed when using unix domain socket, "
                "..server.rest.uds.socketPath: Required value: socketPath cannot be empty]"},
           Case{dev +
                    "server:\n  authentication:\n    jwt: {allowedPolicies: [web, nope]}\n"
                    "    jwtStandardClaims: {}\n  rest: {port: 1, tls: {ipAddress: '::1'}}\n" +
                    kPolicies,
                "..server.authentication.jwt: Forbidden: cannot specify both jwt and "
                "jwtStandardClaims"},
           Case{dev +
                    "server:\n  authentication:\n    unixSocket: {allowedPolicies: [other]}\n"
                    "    jwt:\n      allowedPolicies: [nope]\n      static: {}\n"
                    "      oidc: {}\n  authorization: {}\n" +
                    kPolicies,
                "[..server.authentication.unixSocket.allowedPolicies[0]: Invalid value: "
                "\"other\": policy name not found in list of policies, "
                "..server.authentication.jwt.static.publicKeyFile: Required value: must define "
                "publicKeyFile, ..server.authentication.jwt.oidc.baseUrl: Required value: must "
                "define baseUrl, ..server.authentication.jwt.oidc.audience: Required value: must "
                "define audience, ..server.authentication.jwt: Required value: must supply exactly "
                "one of: static, jwks, or oidc, ..server.authentication.jwt.allowedPolicies[0]: "
                "Invalid value: \"nope\": policy name not found in list of policies, "
                "..server.authorization.configuration: Required value: must define "
                "configuration, ..server: Required value: must supply a server config]"},
           Case{dev + "server:\n  authentication:\n    jwt: {jwks: {urls: []}}\n" + kPolicies,
                "[..server.authentication.jwt.jwks.urls: Required value: must define urls, "
                "..server.authorization: Required value: must define server authorization, "
                "..server: Required value: must supply a server config]"},
           Case{dev +
                    "server:\n  authentication:\n    jwtStandardClaims:\n      clients:\n"
                    "      - {issuer: idp, subjects: [a, ''], allowedPolicies: []}\n"
                    "      - {issuer: idp, jwksURI: 'http://idp/keys', audience: x, subjects: "
                    "[b]}\n" +
                    std::string(kUnixSocketServer).substr(8) + kPolicies,
                "[..server.authentication.jwtStandardClaims.clients[0].audience: Required value: "
                "restriction must be set, "
                "..server.authentication.jwtStandardClaims.clients[0].subjects[1]: Required "
                "value: restriction must be non-empty, "
                "..server.authentication.jwtStandardClaims.clients[0].jwksURI: Required value: if "
                "issuer is not a HTTPS base URI, a jwksURI must be provided, "
                "..server.authentication.jwtStandardClaims.clients[1].jwksURI: Invalid value: "
                "\"http://idp/keys\": must be a HTTPS endpoint]"},
           Case{dev + "identityDocument: {}\n" + kPolicies,
                "[..identityDocument.server: Required value: must define identity document "
                "server, ..identityDocument.cloudProviders: Required value: must define cloud "
                "providers]"},
           Case{dev +
                    "identityDocument:\n  server: {port: 8444, tls: {dnsNames: [iid]}}\n"
                    "  cloudProviders:\n    google: {projectIdentifiers: [my-project, "
                    "My_Project, '1234567890']}\n" +
                    kPolicies,
                "..identityDocument.cloudProviders.google.ProjectIdentifiers: Forbidden: not a "
                "valid Google cloud project identifier: My_Project"},
           Case{dev +
                    "identityDocument:\n  server: {port: 8444, tls: {dnsNames: [iid]}}\n"
                    "  cloudProviders:\n    aws: {enabled: true, regions: [eu-west-1]}\n"
                    "    google: {enabled: true, regions: [europe-west1], allowedPolicies: [x]}\n"
                    "    azure: {enabled: true, subscriptionIds: [s]}\n" +
                    kPolicies,
                "[..identityDocument.cloudProviders.aws: Forbidden: no AWS properties are allowed "
                "in developer mode, ..identityDocument.cloudProviders.google: Forbidden: no "
                "Google properties are allowed in developer mode, "
                "..identityDocument.cloudProviders.google.allowedPolicies[0]: Invalid value: "
                "\"x\": policy name not found in list of policies, "
                "..identityDocument.cloudProviders.azure: Forbidden: no Azure properties are "
                "allowed in developer mode]"},
           Case{"bootstrap:\n  kova:\n    csr: {instanceNaming: edge}\n    auth: {privateKeyFile: "
                "$KEY, clientID: 6ba7b810-9dad-11d1-80b4-00c04fd430c8}\nsigner: {inMemory: "
                "true}\nidentityDocument:\n  server: {port: 8444, tls: {dnsNames: [iid]}}\n"
                "  cloudProviders: {aws: {}, google: {}, azure: {}}\n" +
                    std::string(kPolicies),
                "[..identityDocument.cloudProviders.aws.accountIds: Required value: must supply "
                "at least one AWS cloud provider account id, "
                "..identityDocument.cloudProviders.google.ProjectIdentifiers: Required value: "
                "must supply at least one Google cloud project identifier, "
                "..identityDocument.cloudProviders.azure.SubscriptionIds: Required value: must "
                "supply at least one Azure subscription id]"},
           Case{dev +
                    "identityDocument:\n  server: {port: 8444, tls: {dnsNames: [iid]}}\n"
                    "  cloudProviders: {}\n" +
                    kPolicies,
                "..identityDocument.cloudProviders: Required value: must supply at least one "
                "cloud provider"},
       }) {
    EXPECT_EQ(Check(c.yaml), Expand(c.want)) << c.yaml;
  }
}

// The key-source settings are checked as the instance-identity server would use them
// at start, so that validate reports what would stop `run`.
TEST_F(ValidateTest, CloudKeySources) {
  std::ifstream cert_file(Expand("$CERT"));
  const std::string cert((std::istreambuf_iterator<char>(cert_file)), {});
  vars_["$AWSCERTS"] = Write("aws.json", nlohmann::json{{"eu-test-1", cert}}.dump());
  vars_["$NOTPEM"] = Write("not-pem.json", R"({"eu-test-1": "not PEM"})");
  const std::string head = std::string(kDevBootstrap) + kInMemory +
                           "identityDocument:\n  server: {port: 8444, tls: {dnsNames: [iid]}}\n"
                           "  cloudProviders: {aws: {}}\n  keySources:\n";
  const std::string at = "..identityDocument.keySources.";
  for (const Case& c : {
           Case{"    azureJwksUrl: 'https://keys.example/azure'\n"
                "    googleJwksUrl: 'https://keys.example/google'\n"
                "    awsCertificatesFile: $AWSCERTS\n",
                ""},
           Case{"    azureJwksUrl: 'http://keys.example/azure'\n"
                "    googleJwksUrl: 'https://user:hunter2@keys.example/google'\n",
                "[" + at +
                    "azureJwksUrl: Invalid value: \"http://keys.example/azure\": parse "
                    "\"http://keys.example/azure\": should start with \"https://\", " +
                    at +
                    "googleJwksUrl: Invalid value: \"https://user:***@keys.example/google\": parse "
                    "\"https://user:***@keys.example/google\": should not contain user info]"},
           Case{"    awsCertificatesFile: $DIR/missing.json\n",
                at + "awsCertificatesFile: Invalid value: \"$DIR/missing.json\": while reading the "
                     "AWS certificates file $DIR/missing.json: open $DIR/missing.json: no such "
                     "file or directory"},
           Case{"    awsCertificatesFile: $NOTPEM\n",
                at + "awsCertificatesFile: Invalid value: \"$NOTPEM\": while reading the AWS "
                     "certificates file $NOTPEM: invalid AWS certificates for region "
                     "\"eu-test-1\": failed to decode any certificate PEM block"},
           Case{"    awsCertificatesFile: $GARBAGE\n",
                at + "awsCertificatesFile: Invalid value: \"$GARBAGE\": while reading the AWS "
                     "certificates file $GARBAGE: invalid AWS certificates document: invalid "
                     "JSON: "},
       }) {
    const std::string got = Check(head + c.yaml + kPolicies);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(Expand(c.want))) << got;
    } else {
      EXPECT_EQ(got, Expand(c.want)) << c.yaml;
    }
    EXPECT_EQ(got.find("hunter2"), std::string::npos);
  }
}

// The acme section: an addition that nothing else needs; its keys are checked as the
// ACME server would read them at start.
TEST_F(ValidateTest, Acme) {
  vars_["$HMAC"] = Write("hmac.key", "c2VjcmV0LWtleS1vZi1hdC1sZWFzdC0xNi1ieXRlcw\n");
  vars_["$SHORT"] = Write("short.key", "c2hvcnQ");
  vars_["$PG"] = Write("pg.conn", "host=db dbname=acme user=ca password=c2VjcmV0pg\n");
  vars_["$EMPTY"] = Write("empty.conn", " \n");
  const std::string head = std::string(kDevBootstrap) + kInMemory + "acme:\n";
  const std::string at = "..acme.";
  for (const Case& c : {
           // Alone, with defaults: a valid configuration.
           Case{"  port: 8555\n  tls: {dnsNames: [ca.example]}\n  externalAccounts:\n"
                "  - {keyID: ops, hmacKeyFile: $HMAC, allowedPolicies: [web]}\n",
                ""},
           Case{"  port: 8555\n  tls: {dnsNames: [ca.example]}\n  externalAccountRequired: false\n"
                "  validation: {allowedNetworks: ['127.0.0.0/8', '::1'], dnsResolver: "
                "'127.0.0.1:5353'}\n",
                ""},
           Case{"  externalAccounts:\n  - {keyID: ops, hmacKeyFile: $SHORT, allowedPolicies: "
                "[nope]}\n  - {keyID: ops, hmacKeyFile: $DIR/missing}\n  - {}\n",
                "[" + at + "port: Required value: must supply a valid port number, " + at +
                    "tls: Required value: must supply a tls config, " + at +
                    "externalAccounts[0].hmacKeyFile: Invalid value: \"$SHORT\": key of 5 bytes "
                    "is shorter than 16 bytes, " +
                    at +
                    "externalAccounts[0].allowedPolicies[0]: Invalid value: \"nope\": policy "
                    "name not found in list of policies, " +
                    at + "externalAccounts[1].keyID: Duplicate value: \"ops\", " + at +
                    "externalAccounts[1].hmacKeyFile: Invalid value: \"$DIR/missing\": open "
                    "$DIR/missing: no such file or directory, " +
                    at + "externalAccounts[2].keyID: Required value: must define the key ID, " +
                    at +
                    "externalAccounts[2].hmacKeyFile: Required value: must define the HMAC key "
                    "file]"},
           Case{"  port: 8555\n  tls: {ipAddress: 127.0.0.1}\n",
                at + "externalAccounts: Required value: must define at least one external "
                     "account while externalAccountRequired is true"},
           Case{"  port: 8555\n  tls: {ipAddress: 127.0.0.1}\n  externalAccountRequired: false\n"
                "  externalURL: 'http://ca.example'\n"
                "  validation: {timeout: 10, attempts: 11, allowedNetworks: [10.0.0.0/33], "
                "dnsResolver: resolver}\n  rateLimits: {ordersPerAccountPerHour: -1}\n",
                "[" + at +
                    "externalURL: Invalid value: \"http://ca.example\": parse "
                    "\"http://ca.example\": should start with \"https://\", " +
                    at +
                    "validation.timeout: Invalid value: \"10\": time: missing unit in duration "
                    "\"10\", " +
                    at + "validation.attempts: Invalid value: 11: must be between 1 and 10, " + at +
                    "validation.allowedNetworks[0]: Invalid value: \"10.0.0.0/33\": invalid "
                    "network \"10.0.0.0/33\", " +
                    at +
                    "validation.dnsResolver: Invalid value: \"resolver\": must be an IPv4 "
                    "address and port such as 127.0.0.1:53, " +
                    at +
                    "rateLimits.ordersPerAccountPerHour: Invalid value: -1: must not be "
                    "negative]"},
           // The store: PostgreSQL inline or from a file, instead of the SQLite file.
           Case{"  port: 8555\n  tls: {ipAddress: 127.0.0.1}\n  externalAccountRequired: false\n"
                "  store: {postgresConnectionFile: $PG}\n",
                ""},
           Case{"  port: 8555\n  tls: {ipAddress: 127.0.0.1}\n  externalAccountRequired: false\n"
                "  store: {postgresConnection: 'host=db user=ca passfile=/etc/pgpass'}\n",
                ""},
           // validate prints the configuration: an inline string holds no password.
           Case{"  port: 8555\n  tls: {ipAddress: 127.0.0.1}\n  externalAccountRequired: false\n"
                "  store: {postgresConnection: 'postgresql://ca:c2VjcmV0in@db/acme'}\n",
                at + "store.postgresConnection: Forbidden: must not hold a password: put the "
                     "connection string in postgresConnectionFile, or the password in a "
                     "passfile"},
           Case{"  port: 8555\n  tls: {ipAddress: 127.0.0.1}\n  externalAccountRequired: false\n"
                "  store: {sqlitePath: /var/lib/acme.db, postgresConnection: 'host=db',"
                " postgresConnectionFile: $EMPTY}\n",
                "[" + at +
                    "store.sqlitePath: Forbidden: must not be set together with a PostgreSQL "
                    "connection, " +
                    at +
                    "store.postgresConnection: Forbidden: must not be set together with "
                    "postgresConnectionFile, " +
                    at + "store.postgresConnectionFile: Invalid value: \"$EMPTY\": file is empty]"},
           Case{"  port: 8555\n  tls: {ipAddress: 127.0.0.1}\n  externalAccountRequired: false\n"
                "  store: {postgresConnectionFile: $DIR/missing}\n",
                at + "store.postgresConnectionFile: Invalid value: \"$DIR/missing\": open "
                     "$DIR/missing: no such file or directory"},
           // The CRL: a validity long enough to sign again at half of it.
           Case{"  port: 8555\n  tls: {ipAddress: 127.0.0.1}\n  externalAccountRequired: false\n"
                "  crl: {enabled: true, validity: 1h}\n",
                ""},
           Case{"  port: 8555\n  tls: {ipAddress: 127.0.0.1}\n  externalAccountRequired: false\n"
                "  crl: {enabled: true, validity: 90s}\n",
                at + "crl.validity: Invalid value: \"90s\": must be at least 2m"},
           Case{"  port: 8555\n  tls: {ipAddress: 127.0.0.1}\n  externalAccountRequired: false\n"
                "  crl: {validity: daily}\n",
                at + "crl.validity: Invalid value: \"daily\": time: invalid duration \"daily\""},
       }) {
    const std::string got = Check(head + c.yaml + kPolicies);
    EXPECT_EQ(got, Expand(c.want)) << c.yaml;
    EXPECT_EQ(got.find("c2VjcmV0"), std::string::npos);
  }
}

TEST_F(ValidateTest, Bootstrap) {
  const std::string orb =
      "bootstrap:\n  orb:\n    configurationDN: cn=config\n    csr: {instanceNaming: edge}\n"
      "    connection:\n      inline:\n        url: 'https://orb.example.com'\n"
      "        accessToken:\n";
  for (const Case& c : {
           Case{"bootstrap:\n  file: {certificateFile: $DIR/missing, privateKeyFile: "
                "$DIR/missing}\n",
                ""},
           Case{"bootstrap:\n  file: {certificateFile: $GARBAGE, privateKeyFile: $GARBAGE}\n",
                "[bootstrap.file.certificateFile: Invalid value: \"$GARBAGE\": failed to parse "
                "certificate: failed to decode any certificate PEM block, "
                "bootstrap.file.privateKeyFile: Invalid value: \"$GARBAGE\": failed to parse "
                "private key: error decoding private key PEM block]"},
           Case{"bootstrap:\n  file: {certificateFile: $CERT, privateKeyFile: $CERT}\n",
                "bootstrap.file.privateKeyFile: Invalid value: \"$CERT\": failed to parse "
                "private key: unknown private key type: CERTIFICATE"},
           Case{"bootstrap:\n  file: {privateKeyFile: $DIR/a-directory}\n  selfSigned: {}\n",
                "[bootstrap.file.certificateFile: Required value: certificate file required, "
                "bootstrap.file.privateKeyFile: Invalid value: \"$DIR/a-directory\": failed to "
                "parse private key: read $DIR/a-directory: is a directory, bootstrap: Required "
                "value: must supply exactly one of: file, selfSigned, kova, orb]"},
           Case{"bootstrap:\n  selfSigned: {csr: {privateKey: {algorithm: ED25519}}}\n",
                "[bootstrap.selfSigned.csr.privateKey.size: Required value: must define size, "
                "bootstrap.selfSigned.csr.privateKey.algorithm: Forbidden: Ed25519 is not "
                "supported for bootstrapping private keys]"},
           Case{"bootstrap:\n  selfSigned: {csr: {duration: 90d, privateKey: {algorithm: ECDSA, "
                "size: 512}}}\n",
                "[bootstrap.selfSigned.csr.duration: Invalid value: \"90d\": must be a valid "
                "duration such as \"2160h\" or \"1h30m\": time: unknown unit \"d\" in duration "
                "\"90d\", bootstrap.selfSigned.csr.privateKey.size: Unsupported value: 512: "
                "supported values: \"256\", \"384\", \"521\"]"},
           Case{"bootstrap:\n  selfSigned: {csr: {privateKey: {algorithm: rsa, size: 2048}}}\n",
                "bootstrap.selfSigned.csr.privateKey.algorithm: Unsupported value: \"rsa\": "
                "supported values: \"RSA\", \"ECDSA\""},
           Case{"bootstrap:\n  selfSigned: {csr: {privateKey: {size: 8192}}}\n",
                "bootstrap.selfSigned.csr.privateKey.size: Invalid value: 8192: must be between "
                "2048 & 4096 for RSA policyKeyAlgorithm"},
           Case{"bootstrap:\n  kova:\n    pkcs11: {clientLibraryPath: $DIR/libnone.so}\n"
                "    auth: {privateKeyFile: $DIR/a-directory, clientID: "
                "00000000-0000-0000-0000-000000000000}\n",
                "[bootstrap.kova.auth.privateKeyFile: Invalid value: \"$DIR/a-directory\": "
                "failed to parse private key: read $DIR/a-directory: is a directory, "
                "bootstrap.kova.auth.clientID: Required value: auth.clientID is required, "
                "bootstrap.kova.csr.instanceNaming: Required value, "
                "bootstrap.kova.pkcs11.clientLibraryPath: Invalid value: \"$DIR/libnone.so\": "
                "invalid client library path: stat $DIR/libnone.so: no such file or directory]"},
           Case{"bootstrap:\n  kova:\n    csr: {}\n    pkcs11: {signingSessions: -1}\n",
                "[bootstrap.kova.auth: Required value: auth is required, "
                "bootstrap.kova.csr.instanceNaming: Required value, "
                "bootstrap.kova.pkcs11.clientLibraryPath: Required value: "
                "pkcs11.clientLibraryPath is required, "
                "bootstrap.kova.pkcs11.signingSessions: Invalid value: -1: must be between 0 "
                "(chosen by the service) and 1024]"},
           Case{"bootstrap:\n  kova:\n    csr: {}\n    pkcs11: {}\n",
                "[bootstrap.kova.auth: Required value: auth is required, "
                "bootstrap.kova.csr.instanceNaming: Required value, "
                "bootstrap.kova.pkcs11.clientLibraryPath: Required value: "
                "pkcs11.clientLibraryPath is required]"},
           Case{orb + "        - {environmentVariable: {names: [ORB_TOKEN]}}\n", ""},
           Case{orb + "        - {file: {path: /t.yaml, fields: [user, password]}}\n"
                      "        - {orbOAuth: {authInputType: UsernamePassword}}\n",
                ""},
           Case{orb + "        - {}\n        - {}\n        - {}\n",
                "bootstrap.orb.connection.inline.accessToken: Too many: 3: must have at most 2 "
                "items"},
           Case{orb + "        []\n",
                "bootstrap.orb.connection.inline.accessToken: Required value: must supply at "
                "least the 'file' or 'environmentVariable' source"},
           Case{orb + "        - {file: {fields: [a, b]}}\n",
                "bootstrap.orb.connection.inline.accessToken[0].file.fields: Invalid value: "
                "\"a, b\": must supply ONE field name, for the field in the YAML file containing "
                "the access-token"},
           Case{orb + "        - {environmentVariable: {names: [U]}}\n        - {file: {}}\n",
                "[bootstrap.orb.connection.inline.accessToken[0].environmentVariable.names: "
                "Invalid value: \"U\": must supply TWO names, for the environment variables "
                "containing the username and password, "
                "bootstrap.orb.connection.inline.accessToken[1]: Required value: the only "
                "possible source after 'file' or 'environmentVariable' is 'orbOAuth']"},
           Case{orb + "        - {orbOAuth: {}}\n",
                "bootstrap.orb.connection.inline.accessToken[0]: Required value: the only "
                "possible sources in the first step are 'file' or 'environmentVariable'"},
           Case{"bootstrap:\n  orb:\n    connection: {reference: {}, inline: {accessToken: "
                "[{environmentVariable: {names: [T]}}]}}\n",
                "[bootstrap.orb.configurationDN: Required value, "
                "bootstrap.orb.connection.reference.name: Required value, "
                "bootstrap.orb.connection.reference.namespace: Required value, "
                "bootstrap.orb.connection.inline.url: Required value, bootstrap.orb.connection: "
                "Required value: must supply exactly one of: reference, inline, "
                "bootstrap.orb.csr.instanceNaming: Required value]"},
       }) {
    Config config = Load(c.yaml);
    Default(config);
    base::Status status = ToAggregate(ValidateBootstrap("bootstrap", config.bootstrap));
    EXPECT_EQ(status ? "" : status.error().message(), Expand(c.want)) << c.yaml;
  }
  // Without defaults an RSA size of 0 breaks both size rules.
  base::Status status = ToAggregate(ValidateBootstrap(
      "bootstrap", Load("bootstrap: {selfSigned: {trustRootDirectory: /tmp, csr: {duration: "
                        "1h}}}")
                       .bootstrap));
  EXPECT_EQ(status.error().message(),
            "[bootstrap.selfSigned.csr.privateKey.size: Required value: must define size, "
            "bootstrap.selfSigned.csr.privateKey.size: Invalid value: 0: must be between 2048 & "
            "4096 for RSA policyKeyAlgorithm]");
}

struct PolicyCase {
  bool talvex;
  std::string yaml;  // the policies list
  std::string want;
};

TEST_F(ValidateTest, Policies) {
  const std::string rest =
      "  keyUsages: [digitalSignature]\n  extendedKeyUsages: [CLIENT_AUTH]\n"
      "  keyAlgorithm: {allowedValues: [EC_P256], defaultValue: RSA_2048}\n";
  const auto with_period = [&](const std::string& period) {
    return "- name: p\n  validityPeriod: " + period + "\n" + rest;
  };
  const auto with_rule = [&](const std::string& section, const std::string& rule) {
    return with_period("P10D") + "  " + section + ":\n    " + rule + "\n";
  };
  for (const PolicyCase& c : {
           PolicyCase{false, with_period("P1Y2M10DT2H30M"), ""},
           PolicyCase{false, with_period("P"), ""},
           PolicyCase{false, with_period("PT"), ""},
           PolicyCase{false, with_period("P1.5D"),
                      "policies[0].validityPeriod: Invalid value: \"P1.5D\": validity period must "
                      "be valid ISO8601 format time duration (e.g. 'P1Y' for 1 year, 'P10D' for "
                      "10 days, and 'PT12H' for 12 hours, template 'PnYnMnDTnHnMnS')"},
           PolicyCase{false, with_period("1D"),
                      "policies[0].validityPeriod: Invalid value: \"1D\": validity period must "
                      "be valid ISO8601 format time duration (e.g. 'P1Y' for 1 year, 'P10D' for "
                      "10 days, and 'PT12H' for 12 hours, template 'PnYnMnDTnHnMnS')"},
           PolicyCase{false, with_period("PT5"),
                      "policies[0].validityPeriod: Invalid value: \"PT5\": validity period must "
                      "be valid ISO8601 format time duration (e.g. 'P1Y' for 1 year, 'P10D' for "
                      "10 days, and 'PT12H' for 12 hours, template 'PnYnMnDTnHnMnS')"},
           PolicyCase{false, "- {}\n",
                      "[policies[0].name: Required value: policy name is required, "
                      "policies[0].keyUsages: Required value: key usages field is required, "
                      "policies[0].extendedKeyUsages: Required value: extended key usages field "
                      "is required, policies[0].keyAlgorithm: Required value: key algorithm field "
                      "is required, policies[0].validityPeriod: Required value: validity period "
                      "field is required]"},
           PolicyCase{false,
                      "- name: web\n  validityPeriod: P1D\n  keyUsages: [DigitalSignature]\n"
                      "  extendedKeyUsages: [SERVER_AUTH, server_auth]\n"
                      "  keyAlgorithm: {allowedValues: [EC_P256, ED25519]}\n"
                      "- name: web\n  validityPeriod: P1D\n  keyUsages: [cRLSign]\n"
                      "  extendedKeyUsages: [ANY]\n  keyAlgorithm: {allowedValues: [], "
                      "defaultValue: EC_P999}\n",
                      "[policies[0].keyUsages[0]: Invalid value: \"DigitalSignature\": invalid key "
                      "usages, policies[0].extendedKeyUsages[1]: Invalid value: \"server_auth\": "
                      "invalid extended key usages, policies[0].keyAlgorithm.allowedValues[1]: "
                      "Invalid value: \"ED25519\": invalid key algorithm allowed values field, "
                      "policies[0].keyAlgorithm.defaultValue: Required value: key algorithm "
                      "default value field is required, policies[1].name: Duplicate value: "
                      "\"web\", policies[1].keyAlgorithm.allowedValues: Required value: key "
                      "algorithm allowed values field is required, "
                      "policies[1].keyAlgorithm.defaultValue: Invalid value: \"EC_P999\": invalid "
                      "key algorithm default value field]"},
           PolicyCase{false,
                      with_rule("subject", "commonName: {type: BOGUS}") +
                          "  sans: {dnsNames: {type: OPTIONAL}}\n",
                      "[policies[0].subject: Forbidden: subject not allowed in developer mode, "
                      "policies[0].sans: Forbidden: sans not allowed in developer mode]"},
           PolicyCase{true, with_rule("subject", "commonName: {type: OPTIONAL}"),
                      "policies[0].subject.commonName.maxOccurrences: Invalid value: 0: max "
                      "occurrences property must be greater than 0"},
           PolicyCase{true, with_rule("subject", "commonName: {type: OPTIONAL, maxOccurrences: 1}"),
                      ""},
           PolicyCase{true,
                      with_rule("sans",
                                "dnsNames: {type: REQUIRED, minOccurrences: 2, maxOccurrences: 1}"),
                      "policies[0].sans.dnsNames.maxOccurrences: Invalid value: 1: max "
                      "occurrences must be greater than or equal to min occurrences"},
           PolicyCase{true, with_rule("subject", "country: {type: LOCKED, defaultValues: ['  ']}"),
                      "policies[0].subject.country.defaultValues[0]: Invalid value: \"  \": "
                      "default value cannot be empty"},
           PolicyCase{true, with_rule("subject", "locality: {type: LOCKED, maxOccurrences: 1}"),
                      "[policies[0].subject.locality.defaultValues: Required value: default "
                      "values property is required for property type: LOCKED, "
                      "policies[0].subject.locality.maxOccurrences: Invalid value: 1: max "
                      "occurrences property is not supported for property type: LOCKED]"},
           PolicyCase{true,
                      with_rule("subject",
                                "organization: {type: IGNORED, defaultValues: [a], allowedValues: "
                                "[b, c], minOccurrences: 1}\n    stateOrProvince: {}") +
                          "  sans:\n    rfc822Names: {type: FORBIDDEN}\n"
                          "    ipAddresses: {type: REQUIRED, minOccurrences: 1, maxOccurrences: "
                          "2, defaultValues: [x], allowedValues: ['']}\n",
                      "[policies[0].subject.stateOrProvince.type: Required value: type field is "
                      "required, policies[0].subject.organization.defaultValues: Invalid value: "
                      "[\"a\"]: default values property is not supported for property type: "
                      "IGNORED, policies[0].subject.organization.allowedValues: Invalid value: "
                      "[\"b\",\"c\"]: allowed values property is not supported for property "
                      "type: IGNORED, policies[0].subject.organization.minOccurrences: Invalid "
                      "value: 1: min occurrences property is not supported for property type: "
                      "IGNORED, policies[0].sans.ipAddresses.defaultValues: Invalid value: "
                      "[\"x\"]: default values property is not supported for property type: "
                      "REQUIRED, policies[0].sans.ipAddresses.allowedValues[0]: Invalid value: "
                      "\"\": allowed value cannot be empty]"},
           PolicyCase{
               true,
               with_rule("sans", "uniformResourceIdentifiers: {type: Optional, minOccurrences: 3}"),
               "[policies[0].sans.uniformResourceIdentifiers.type: Invalid value: "
               "\"Optional\": type field is invalid, "
               "policies[0].sans.uniformResourceIdentifiers.maxOccurrences: Invalid value: "
               "0: max occurrences must be greater than or equal to min occurrences]"},
       }) {
    Config config = Load("policies:\n" + c.yaml);
    base::Status status =
        ToAggregate(ValidatePolicies("policies", config.policies, !c.talvex, c.talvex));
    EXPECT_EQ(status ? "" : status.error().message(), c.want) << c.yaml;
  }
}

TEST_F(ValidateTest, Defaults) {
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_tmpdir = saved != nullptr ? saved : "";
  setenv("TMPDIR", "/var/tmp/morwick", 1);
  Config self_signed = Load("bootstrap: {selfSigned: {csr: {privateKey: {algorithm: ECDSA}}}}");
  Default(self_signed);
  unsetenv("TMPDIR");
  Config defaults_only = Load(
      "bootstrap: {selfSigned: {}}\nserver: {}\n"
      "controller: {maxCSRDuration: -5, cert-manager: {checkApproval: "
      "false}}\n");
  Default(defaults_only);
  if (saved != nullptr) setenv("TMPDIR", saved_tmpdir.c_str(), 1);

  const BootstrapSelfSigned& s = *self_signed.bootstrap.self_signed;
  EXPECT_EQ(s.trust_root_directory, "/var/tmp/morwick");
  EXPECT_EQ(s.csr->private_key.size, 256);
  EXPECT_EQ(s.csr->duration, "2160h");
  EXPECT_EQ(s.csr->common_name, "morwick");
  EXPECT_EQ(MarshalYAML(defaults_only),
            "bootstrap:\n  selfSigned:\n    csr:\n      commonName: morwick\n      duration: "
            "2160h\n      privateKey:\n        algorithm: RSA\n        size: 2048\n      "
            "subject: {}\n    trustRootDirectory: /tmp\ncontroller:\n  allowedPolicies: null\n"
            "  cert-manager:\n    caFile: \"\"\n    caRootChainPopulation: false\n"
            "    checkApproval: false\n    groupName: \"\"\n  leaderElectionNamespace: "
            "cert-manager\n  maxCSRDuration: 86400000000000\nserver:\n  authentication:\n    "
            "jwt: null\n    jwtStandardClaims: null\n    unixSocket: null\n  authorization: "
            "null\n  grpc: null\n  rest: null\nsigner: {}\n");
}

}  // namespace
}  // namespace morwick::config
