// The CertificateSigningRequest controller against the API-server emulator with the real issuer.
#include "controller/kubernetes_csr.h"

#include "controller/fixture.h"

namespace morwick::controller {
namespace {

using nlohmann::json;

// Runs the registered controller against the emulated API server: a test starts it, creates or
// edits request objects through the client, then polls with Eventually until the controller has
// written a status or an event. Success is read back as a certificate in the status, failure as a
// condition of type Failed. The last test needs no server and calls the duration parser directly.
const kube::Resource& kCSRs = kube::CertificateSigningRequestResource();
constexpr char kSigner[] = "morwick.io/signer";

// Only requests naming kSigner belong to this controller. The 24-hour maximum is also the cap that
// a requested duration is held to.
config::Controller CsrConfig() {
  config::Controller c;
  c.leader_election_namespace = "kube-system";
  c.max_csr_duration = std::chrono::hours(24);
  c.kubernetes_csr = config::ControllerKubernetesCSR{kSigner};
  return c;
}

// The conditions are part of the created object, so a request can start out approved or denied
// with no second write. With the default empty array it is still undecided.
json Csr(const std::string& name, const std::string& csr, json conditions = json::array(),
         json annotations = {{"morwick.io/policy-name", "web"}}, json usages = json::array(),
         const std::string& signer = kSigner) {
  return {{"metadata", {{"name", name}, {"annotations", annotations}}},
          {"spec",
           {{"signerName", signer},
            {"request", base::Base64Encode(csr)},
            {"usages", usages},
            {"username", "jane"}}},
          {"status", {{"conditions", conditions}}}};
}

const json kCSRApproved =
    json::array({{{"type", "Approved"}, {"status", "False"}}});  // any status counts
const json kCSRDenied = json::array({{{"type", "Denied"}, {"status", "False"}}});

class KubernetesCSRTest : public ControllerFixture {
 protected:
  void Create(const json& csr) {
    ASSERT_TRUE(client_->Create(base::Context::Background(), kCSRs, "", csr));
  }
  // A missing status reads as an empty object, so callers can use contains or value on the result
  // directly.
  json Status(const std::string& name) {
    return Get(kCSRs, "", name).value("status", json::object());
  }
  // Returns every Failed condition rather than the first, so that a test can detect a duplicate by
  // the size.
  std::vector<json> Failed(const std::string& name) {
    std::vector<json> out;
    for (const json& c : Status(name).value("conditions", json::array())) {
      if (c["type"] == "Failed") out.push_back(c);
    }
    return out;
  }
};

TEST_F(KubernetesCSRTest, OutcomesOfRequests) {
  Start(CsrConfig(), true, RegisterKubernetesCSR);
  // All requests share one CSR, so their outcomes differ only through conditions, signer,
  // annotations and usages.
  const std::string csr = NewCsr();
  Create(Csr("signed", csr, kCSRApproved));
  Create(Csr("denied", csr, kCSRDenied));
  // Approved and carrying a policy name like "signed", so the signer name alone accounts for its
  // missing certificate.
  Create(Csr("foreign", csr, kCSRApproved, {{"morwick.io/policy-name", "web"}}, json::array(),
             "other/x"));
  Create(Csr("waiting", csr));
  struct Case {
    std::string name;
    json annotations;
    json usages;
    std::string reason, message;
  };
  // Each case is approved and names the configured signer, so it gets as far as the check that it
  // breaks. An empty message means that only the reason is compared.
  const std::vector<Case> failures = {
      {"bad-usage",
       {{"morwick.io/policy-name", "web"}},
       {"bogus"},
       "ErrorBuildUsages",
       "unknown key usages: [bogus]"},
      {"bad-duration",
       {{"morwick.io/policy-name", "web"},
        {"experimental.cert-manager.io/request-duration", "two hours"}},
       json::array(),
       "ParseDurationError",
       "failed to parse requested duration on annotation "
       "\"experimental.cert-manager.io/request-duration\": "
       "time: invalid duration \"two hours\""},
      {"no-policy", json::object(), json::array(), "MissingPolicyNameAnnotation",
       "missing policy name annotation: \"morwick.io/policy-name\""},
      {"refused", {{"morwick.io/policy-name", "nope"}}, json::array(), "IssuanceError", ""},
  };
  for (const Case& c : failures) Create(Csr(c.name, csr, kCSRApproved, c.annotations, c.usages));

  ASSERT_TRUE(Eventually([&] { return Status("signed").contains("certificate"); }));
  EXPECT_TRUE(OpensslVerifies(Decode(Status("signed")["certificate"])));
  EXPECT_TRUE(Failed("signed").empty());
  // The event is polled separately because seeing the certificate does not prove that the event
  // has been stored. Requests have no namespace, so their events are looked up in "default".
  ASSERT_TRUE(Eventually([&] {
    auto reasons = EventReasons("default", "signed");
    return std::find(reasons.begin(), reasons.end(), "Signed") != reasons.end();
  }));
  for (const Case& c : failures) {
    ASSERT_TRUE(Eventually([&] { return !Failed(c.name).empty(); })) << c.name;
    const json failed = Failed(c.name)[0];
    EXPECT_EQ(failed["status"], "True");
    EXPECT_EQ(failed["reason"], c.reason) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(failed["message"], c.message) << c.name;
    }
    EXPECT_FALSE(failed.value("lastUpdateTime", "").empty());
  }
  // With neither an Approved nor a Denied condition the request is only reported as waiting, and
  // that must be its first event.
  ASSERT_TRUE(Eventually([&] {
    auto reasons = EventReasons("default", "waiting");
    return !reasons.empty() && reasons[0] == "WaitingApproval";
  }));
  EXPECT_FALSE(Status("waiting").contains("certificate"));
  EXPECT_FALSE(Status("denied").contains("certificate"));
  // A denial is a final answer, not an error, so no Failed condition is added.
  EXPECT_TRUE(Failed("denied").empty());
  EXPECT_FALSE(Status("foreign").contains("certificate"));
}

TEST_F(KubernetesCSRTest, RepeatedFailureKeepsOneConditionAndWritesNothing) {
  Start(CsrConfig(), true, RegisterKubernetesCSR);
  Create(Csr("no-policy", NewCsr(), kCSRApproved, json::object()));
  ASSERT_TRUE(Eventually([&] { return !Failed("no-policy").empty(); }));
  const std::string status_path =
      "/apis/certificates.k8s.io/v1/certificatesigningrequests/no-policy/status";
  // Its own status write triggered another reconcile; an unchanged failure writes nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server_->Calls("PUT", status_path), 1);
  EXPECT_EQ(Failed("no-policy").size(), 1u);

  // A changed failure replaces the condition in place.
  json obj = Get(kCSRs, "", "no-policy");
  // Replaces the whole annotation map: the policy name is now present, so the failure moves on
  // from the missing annotation to the unparsable duration "soon".
  obj["metadata"]["annotations"] = {{"morwick.io/policy-name", "web"},
                                    {"experimental.cert-manager.io/request-duration", "soon"}};
  ASSERT_TRUE(client_->Update(base::Context::Background(), kCSRs, obj));
  ASSERT_TRUE(Eventually([&] {
    auto failed = Failed("no-policy");
    return failed.size() == 1 && failed[0]["reason"] == "ParseDurationError";
  }));
  // The total is cumulative: one write for the first failure and one for the changed one.
  EXPECT_EQ(server_->Calls("PUT", status_path), 2);
}

TEST(CsrParseDurationTest, AnnotationCappedByMaximum) {
  struct Case {
    std::optional<std::string> annotation;
    std::optional<base::Duration> want;
  };
  // No annotation gives the maximum, 2h stays as it is and 48h is cut to 24h. Zero and negative
  // values pass through unchanged, since the cap only bounds from above. An empty `want` stands
  // for a parse error.
  const Case cases[] = {
      {std::nullopt, std::chrono::hours(24)}, {"2h", std::chrono::hours(2)},
      {"48h", std::chrono::hours(24)},        {"0s", base::Duration::zero()},
      {"-1h", -std::chrono::hours(1)},        {"two hours", std::nullopt},
  };
  for (const Case& c : cases) {
    kube::CertificateSigningRequest csr;
    if (c.annotation)
      csr.metadata.annotations["experimental.cert-manager.io/request-duration"] = *c.annotation;
    auto got = csrParseDuration(csr, std::chrono::hours(24));
    // Must be an ASSERT: the dereference of `got` below relies on both sides holding a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.annotation.value_or("");
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace morwick::controller
