// Decoding the request kinds: known fields, unknown fields kept, wrong types refused.
#include "kube/objects.h"

#include <gtest/gtest.h>

namespace morwick::kube {
namespace {

using nlohmann::json;

TEST(ObjectsTest, CertificateRequestRoundTripKeepsUnknownFields) {
  const json in = json::parse(R"({
    "apiVersion": "cert-manager.io/v1", "kind": "CertificateRequest",
    "metadata": {"name": "a", "namespace": "ns", "resourceVersion": "5", "labels": {"l": "v"},
                 "annotations": {"morwick.io/policy-name": "p"}},
    "spec": {"issuerRef": {"group": "g", "kind": "K", "name": "n"}, "request": "UEVN",
             "duration": "1h30m", "usages": ["server auth"], "isCA": true, "username": "u",
             "future": {"x": 1}},
    "status": {"conditions": [{"type": "Ready", "status": "False", "reason": "Pending",
                               "observedGeneration": 3}], "other": "kept"}})");
  auto cr = CertificateRequest::FromJson(in);
  ASSERT_TRUE(cr) << cr.error().message();
  EXPECT_EQ(cr->metadata.annotations.at("morwick.io/policy-name"), "p");
  EXPECT_EQ(cr->spec.issuer_group, "g");
  EXPECT_EQ(cr->spec.request, "PEM");
  EXPECT_EQ(cr->spec.duration, std::chrono::minutes(90));
  EXPECT_TRUE(cr->spec.is_ca);
  ASSERT_EQ(cr->status.conditions.size(), 1u);

  cr->status.conditions[0].status = "True";
  cr->status.certificate = "CERT";
  const json out = cr->ToJson();
  EXPECT_EQ(out["spec"], in["spec"]);
  EXPECT_EQ(out["metadata"]["labels"]["l"], "v");
  EXPECT_EQ(out["status"]["other"], "kept");
  EXPECT_EQ(out["status"]["conditions"][0]["observedGeneration"], 3);
  EXPECT_EQ(out["status"]["conditions"][0]["status"], "True");
  EXPECT_EQ(out["status"]["certificate"], "Q0VSVA==");
}

TEST(ObjectsTest, WrongTypesNameTheField) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"spec": {}})", "metadata.name: required"},
      {R"({"metadata": {"name": 5}})", "metadata.name: expected a string"},
      {R"({"metadata": {"name": "a", "annotations": {"k": 1}}})",
       "metadata.annotations.k: expected a string"},
      {R"({"metadata": {"name": "a"}, "spec": {"usages": "server auth"}})",
       "spec.usages: expected a list of strings"},
      {R"({"metadata": {"name": "a"}, "spec": {"request": "***"}})",
       "spec.request: illegal base64 data at input byte 0"},
      {R"({"metadata": {"name": "a"}, "spec": {"duration": "two hours"}})",
       "spec.duration: time: invalid duration \"two hours\""},
      {R"({"metadata": {"name": "a"}, "spec": {"isCA": "yes"}})", "spec.isCA: expected a boolean"},
      {R"({"metadata": {"name": "a"}, "status": {"conditions": [1]}})",
       "status.conditions[0]: expected an object"},
      {R"({"metadata": {"name": "a"}, "status": {"conditions": {}}})",
       "status.conditions: expected a list"},
      {R"([1, 2])", "expected a JSON object"},
  };
  for (const Case& c : cases) {
    auto cr = CertificateRequest::FromJson(json::parse(c.json));
    ASSERT_FALSE(cr) << c.json;
    EXPECT_EQ(cr.error().message(), c.error) << c.json;
  }
  auto csr = CertificateSigningRequest::FromJson(
      json::parse(R"({"metadata": {"name": "a"}, "spec": {"signerName": ["x"]}})"));
  ASSERT_FALSE(csr);
  EXPECT_EQ(csr.error().message(), "spec.signerName: expected a string");
}

}  // namespace
}  // namespace morwick::kube
