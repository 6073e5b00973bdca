// The cert-manager controller against the API-server emulator with the real issuer.
#include "controller/cert_manager.h"

#include "controller/fixture.h"

namespace morwick::controller {
namespace {

using nlohmann::json;

const kube::Resource& kCRs = kube::CertificateRequestResource();

// Only "web" is allowed here although the issuer also knows "other". A request for "other" is
// therefore turned down by authorization and not for an unknown policy name.
config::Controller CertManagerConfig(bool check_approval = true) {
  config::Controller c;
  c.leader_election_namespace = "cert-manager";
  c.max_csr_duration = std::chrono::hours(24);
  c.cert_manager = config::ControllerCertManager{"morwick.io", {}, true, check_approval};
  c.allowed_policies = std::vector<std::string>{"web"};
  return c;
}

// Builds a request with defaults that the controller accepts once it is approved. Passing nullopt
// as policy leaves the annotation out altogether. The one hour asked for lies below the 24 hours
// that CertManagerConfig permits. The namespace is not set here but given by Create.
json Cr(const std::string& name, const std::string& csr, json conditions = json::array(),
        std::optional<std::string> policy = "web", json usages = json::array(),
        const std::string& group = "morwick.io") {
  json annotations = json::object();
  if (policy) annotations["morwick.io/policy-name"] = *policy;
  return {{"metadata", {{"name", name}, {"annotations", annotations}}},
          {"spec",
           {{"issuerRef", {{"group", group}, {"kind", "Issuer"}, {"name", "any"}}},
            {"request", base::Base64Encode(csr)},
            {"usages", usages},
            {"duration", "1h"},
            {"username", "system:serviceaccount:ns:sa"}}},
          {"status", {{"conditions", conditions}}}};
}

const json kRequestApproved =
    json::array({{{"type", "Approved"}, {"status", "True"}, {"reason", "r"}}});
const json kRequestDenied =
    json::array({{{"type", "Denied"}, {"status", "True"}, {"reason", "r"}}});

// StartController has to come before Create, because it also makes the client that Create uses.
class CertManagerTest : public ControllerFixture {
 protected:
  void StartController(bool with_bundle = true, bool check_approval = true) {
    Start(CertManagerConfig(check_approval), with_bundle, RegisterCertManager);
  }
  void Create(const json& cr) {
    ASSERT_TRUE(client_->Create(base::Context::Background(), kCRs, "ns", cr));
  }
  // Returns an empty object while there is no Ready condition, so empty() means that the
  // controller has not decided yet. The list from value() is a copy that the loop keeps alive, so
  // the reply it came from may go away.
  json Ready(const std::string& name) {
    for (const json& c : Get(kCRs, "ns", name)["status"].value("conditions", json::array())) {
      if (c["type"] == "Ready") return c;
    }
    return json::object();
  }
};

TEST_F(CertManagerTest, OutcomesOfRequests) {
  StartController();
  const std::string csr = NewCsr();
  // An empty message means that the text is not compared, only the status and the reason.
  struct Case {
    std::string name;
    json cr;
    std::string status, reason, message;
  };
  const std::vector<Case> cases = {
      {"issued", Cr("issued", csr, kRequestApproved), "True", "Issued", "Signed"},
      {"denied", Cr("denied", csr, kRequestDenied), "False", "Denied",
       "The CertificateRequest was denied by an approval controller"},
      {"no-policy", Cr("no-policy", csr, kRequestApproved, std::nullopt), "False", "Failed",
       "missing policy name annotation: \"morwick.io/policy-name\""},
      {"bad-usage", Cr("bad-usage", csr, kRequestApproved, "web", {"bogus"}), "False", "Failed",
       "unknown key usages: [bogus]"},
      {"garbage-csr", Cr("garbage-csr", "not a CSR", kRequestApproved), "False", "Failed", ""},
      {"not-allowed", Cr("not-allowed", csr, kRequestApproved, "other"), "False", "Failed", ""},
  };
  for (const Case& c : cases) Create(c.cr);
  // Fields of the wrong type: skipped, the others still handled.
  json wrong = Cr("wrong-types", csr, kRequestApproved);
  // A string where a list belongs. This object must get no Ready condition, and it must not keep
  // the controller from handling the other requests.
  wrong["spec"]["usages"] = "server auth";
  Create(wrong);
  // The issuer group belongs to someone else, so the controller has to leave this object alone
  // even though it is approved and otherwise valid.
  Create(Cr("foreign", csr, kRequestApproved, "web", json::array(), "other.io"));

  for (const Case& c : cases) {
    ASSERT_TRUE(Eventually([&] { return !Ready(c.name).empty(); })) << c.name;
    const json ready = Ready(c.name);
    EXPECT_EQ(ready["status"], c.status) << c.name;
    EXPECT_EQ(ready["reason"], c.reason) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(ready["message"], c.message) << c.name;
    }
  }
  EXPECT_TRUE(
      Ready("not-allowed")["message"].get<std::string>().starts_with("authorization failed:"))
      << Ready("not-allowed");

  const json issued = Get(kCRs, "ns", "issued");
  const std::string chain = Decode(issued["status"]["certificate"]);
  EXPECT_TRUE(OpensslVerifies(chain)) << chain;
  EXPECT_EQ(Decode(issued["status"]["ca"]), Testdata("ca.pem"));  // population on, no caFile
  EXPECT_EQ(issued["spec"]["username"], "system:serviceaccount:ns:sa");
  EXPECT_FALSE(Get(kCRs, "ns", "denied")["status"].value("failureTime", "").empty());
  EXPECT_FALSE(Get(kCRs, "ns", "foreign")["status"].contains("certificate"));
  // Absence cannot be waited for, so it is read once, after all listed cases have received their
  // condition.
  EXPECT_TRUE(Ready("foreign").empty());
  EXPECT_TRUE(Ready("wrong-types").empty());
}

TEST_F(CertManagerTest, WaitsForApprovalThenSigns) {
  StartController();
  Create(Cr("waiting", NewCsr()));
  // The event shows that the controller has seen the request. Only then does the missing Ready
  // condition prove that it is waiting.
  ASSERT_TRUE(Eventually([&] {
    auto reasons = EventReasons("ns", "waiting");
    return !reasons.empty() && reasons[0] == "WaitingApproval";
  }));
  EXPECT_TRUE(Ready("waiting").empty());

  // Changes the object as the server currently holds it and writes back only its status, as an
  // approver would.
  json cr = Get(kCRs, "ns", "waiting");
  cr["status"]["conditions"] = kRequestApproved;
  ASSERT_TRUE(client_->Update(base::Context::Background(), kCRs, cr, "status"));
  ASSERT_TRUE(Eventually([&] { return Ready("waiting").value("reason", "") == "Issued"; }));
}

// A signer without a CA is a passing state, so the controller reports an event and sets no Ready
// condition; a Failed one would end the request for good. Once the bundle is stored, the request
// is issued without being touched, which proves the retry.
TEST_F(CertManagerTest, WithoutBundleRetriesWithoutFailing) {
  StartController(/*with_bundle=*/false, /*check_approval=*/false);
  Create(Cr("early", NewCsr()));  // not approved, but approval is not checked
  ASSERT_TRUE(Eventually([&] {
    auto reasons = EventReasons("ns", "early");
    return !reasons.empty() && reasons[0] == "ErrorSigning";
  }));
  EXPECT_TRUE(Ready("early").empty());
  StoreBundle();
  ASSERT_TRUE(Eventually([&] { return Ready("early").value("reason", "") == "Issued"; }));
}

}  // namespace
}  // namespace morwick::controller
