#include "issuer/audit_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "capture_sink.h"
#include "log/global.h"

namespace morwick::issuer::auditlog {
namespace {

std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(MORWICK_SOURCE_DIR) + "/test/issuer/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Text(const log::Value& v) { return std::get<std::string>(v.v); }

// The record as logged with the text format, as key=value lines.
std::string LoggedText(const CaptureSink::Entry& e) {
  std::string out;
  for (const log::Field& f : e.values) out += f.key + "=" + Text(f.value) + "\n";
  return out;
}

nlohmann::ordered_json ToJson(const log::Value& v) {
  if (auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (auto* list = std::get_if<log::ValueList>(&v.v)) {
    auto out = nlohmann::ordered_json::array();
    for (const log::Value& item : *list) out.push_back(ToJson(item));
    return out;
  }
  auto out = nlohmann::ordered_json::object();
  for (const auto& [k, item] : std::get<log::ValueMap>(v.v)) out[k] = ToJson(item);
  return out;
}

class AuditLogTest : public ::testing::Test {
 protected:
  void TearDown() override { log::SetActiveFormat(""); }

  std::vector<CaptureSink::Entry> Write(const LogCert& log_cert, const Data& data) {
    auto sink = std::make_shared<CaptureSink>();
    log_cert(log::Logger(sink), data);
    return sink->entries();
  }

  Data LeafData() {
    return Data{"jwt://issuer/{idp}/subject/{line\nfeed;x}",
                "web",
                kOpSignCSR,
                ReqInterface{"rest:tcp"},
                ReqAuthType{"JWT"},
                ReadTestdata("leaf.pem") + ReadTestdata("ca.pem")};
  }
};

TEST_F(AuditLogTest, TextFormGolden) {
  auto entries = Write(NewLogCert("ca-1", "host;a", false), LeafData());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].is_error);
  EXPECT_EQ(entries[0].message, "certificate issued");
  EXPECT_EQ(LoggedText(entries[0]),
            "data.instanceInfo.instanceName=ca-1\n"
            "data.instanceInfo.hostname=host\\;a\n"
            "data.certificate.subject.commonName=svc\n"
            "data.certificate.subject.dn=CN=svc,O=A\\\\;B,C=GB\n"
            "data.certificate.validity.from=2026-12-15T02:36:04Z\n"
            "data.certificate.validity.to=2027-12-15T02:36:04Z\n"
            "data.certificate.issuer.commonName=Morwick Test CA\n"
            "data.certificate.issuer.dn=CN=Morwick Test CA,O=Example,C=GB\n"
            "data.certificate.signatureAlgorithm=Ed25519\n"
            "data.certificate.keyType=ECDSA_256\n"
            "data.certificate.serialNumber=ab\n"
            "data.certificate.fingerprint=sha256:"
            "5b1b25d3197c9355b723ca004ed35c74abf2400ed604dc592a0922a56db98909\n"
            "data.certificate.pem=[]\n"
            "data.request.requester.identity=jwt://issuer/{idp}/subject/{line\\nfeed\\;x}\n"
            "data.request.authentication.type=JWT\n"
            "data.request.policyName=web\n"
            "data.request.interface=rest:tcp\n"
            "data.request.operation=SIGN_CSR\n"
            "data.certificate.altNames.dnsNames=a.test;b\\;c.test\n"
            "data.certificate.altNames.ipAddresses=10.0.0.1;2001:db8::1:0:0:1\n"
            "data.certificate.altNames.emailAddresses=x@y.test\n"
            "data.certificate.altNames.uris=spiffe://t/ns\n");
}

TEST_F(AuditLogTest, TextFormEmptyValuesAndRawData) {
  Data data{"",
            "p;1",
            kOpGenerateAndSign,
            ReqInterface{""},
            ReqAuthType{"NONE"},
            ReadTestdata("nosan.pem")};
  auto entries = Write(NewLogCert("", "h", true), data);
  ASSERT_EQ(entries.size(), 1u);
  std::map<std::string, std::string> kv;
  for (const log::Field& f : entries[0].values) kv[f.key] = Text(f.value);
  EXPECT_EQ(kv["data.instanceInfo.instanceName"], "[]");
  EXPECT_EQ(kv["data.request.requester.identity"], "[]");
  EXPECT_EQ(kv["data.request.policyName"], "p\\;1");
  EXPECT_EQ(kv["data.request.interface"], "");  // typed values are never replaced
  EXPECT_EQ(kv["data.certificate.altNames.dnsNames"], "[]");
  EXPECT_EQ(kv["data.certificate.altNames.uris"], "[]");
  EXPECT_EQ(kv["data.certificate.keyType"], "RSA_2048");
  EXPECT_EQ(kv["data.certificate.serialNumber"], "abc");
  EXPECT_EQ(kv["data.certificate.subject.dn"], "CN=only");
  std::string pem = ReadTestdata("nosan.pem");
  std::string escaped;
  for (char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  EXPECT_EQ(kv["data.certificate.pem"], escaped);
}

TEST_F(AuditLogTest, JsonFormGolden) {
  log::SetActiveFormat("json");
  auto entries = Write(NewLogCert("ca-1", "host", false), LeafData());
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].values.size(), 1u);
  EXPECT_EQ(entries[0].values[0].key, "data");
  EXPECT_EQ(ToJson(entries[0].values[0].value).dump(),
            R"({"instanceInfo":{"instanceName":"ca-1","hostname":"host"},)"
            R"("certificate":{"subject":{"commonName":"svc","dn":"CN=svc,O=A\\;B,C=GB"},)"
            R"("validity":{"from":"2026-12-15T02:36:04Z","to":"2027-12-15T02:36:04Z"},)"
            R"("issuer":{"commonName":"Morwick Test CA","dn":"CN=Morwick Test CA,O=Example,C=GB"},)"
            R"("altNames":{"dnsNames":["a.test","b;c.test"],)"
            R"("ipAddresses":["10.0.0.1","2001:db8::1:0:0:1"],"emailAddresses":["x@y.test"],)"
            R"("uris":["spiffe://t/ns"]},"signatureAlgorithm":"Ed25519","keyType":"ECDSA_256",)"
            R"("serialNumber":"ab","fingerprint":"sha256:)"
            R"(5b1b25d3197c9355b723ca004ed35c74abf2400ed604dc592a0922a56db98909"},)"
            R"("request":{"requester":{"identity":"jwt://issuer/{idp}/subject/{line\nfeed;x}"},)"
            R"("authentication":{"type":"JWT"},"policyName":"web","interface":"rest:tcp",)"
            R"("operation":"SIGN_CSR"}})");
}

// A revocation's record has the same fields under its own message, in both forms.
TEST_F(AuditLogTest, ARevocationIsRecordedAsSuch) {
  Data data = LeafData();
  data.req_operation = kOpRevoke;
  data.req_interface = ReqInterface{"acme"};
  for (const char* format : {"text", "json"}) {
    log::SetActiveFormat(format);
    auto entries = Write(NewLogCert("ca-1", "host", false), data);
    ASSERT_EQ(entries.size(), 1u) << format;
    EXPECT_EQ(entries[0].message, "certificate revoked") << format;
    const std::string logged = std::string(format) == "text"
                                   ? LoggedText(entries[0])
                                   : ToJson(entries[0].values[0].value).dump();
    EXPECT_NE(logged.find("REVOKE"), std::string::npos) << logged;
    EXPECT_NE(logged.find("sha256:5b1b25d3"), std::string::npos) << logged;
  }
}

TEST_F(AuditLogTest, JsonListsAreNeverNullAndPemOnlyWithRawData) {
  log::SetActiveFormat("json");
  Data data{"id",
            "p",
            kOpSignPublicKey,
            ReqInterface{"grpc:uds"},
            ReqAuthType{"NONE"},
            ReadTestdata("nosan.pem")};
  auto without = ToJson(Write(NewLogCert("", "h", false), data)[0].values[0].value);
  EXPECT_EQ(without["certificate"]["altNames"]["dnsNames"], nlohmann::ordered_json::array());
  EXPECT_FALSE(without["certificate"].contains("pem"));
  auto with = ToJson(Write(NewLogCert("", "h", true), data)[0].values[0].value);
  EXPECT_EQ(with["certificate"]["pem"], ReadTestdata("nosan.pem"));
}

TEST_F(AuditLogTest, UnreadableChainsAreLoggedAsErrors) {
  struct Case {
    std::string chain;
    std::string message;
  } cases[] = {
      {"", "signed certificate but couldn't find a CERTIFICATE block in the PEM"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "signed certificate but couldn't find a CERTIFICATE block in the PEM"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "signed certificate but couldn't parse PEM block"},
  };
  for (const Case& c : cases) {
    Data data{"id", "p", kOpSignCSR, ReqInterface{"unknown"}, ReqAuthType{"NONE"}, c.chain};
    auto entries = Write(NewLogCert("", "h", false), data);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].is_error);
    EXPECT_EQ(entries[0].message, c.message);
    ASSERT_EQ(entries[0].values.size(), 2u);
    EXPECT_EQ(entries[0].values[0].key, "cert_pem");
    EXPECT_EQ(entries[0].values[1].key, "hostname");
  }
}

TEST_F(AuditLogTest, SignedCertLoggerExpandsInstanceName) {
  setenv("MORWICK_AUDIT_TEST_POD", "p-1", 1);
  auto entries =
      Write(SignedCertLogger(log::Logger(), false, "ca-{MORWICK_AUDIT_TEST_POD}"), LeafData());
  unsetenv("MORWICK_AUDIT_TEST_POD");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Text(entries[0].values[0].value), "ca-p-1");
  EXPECT_NE(Text(entries[0].values[1].value), "[]");
}

}  // namespace
}  // namespace morwick::issuer::auditlog
