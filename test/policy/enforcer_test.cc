/*
 * Checks how a named policy turns request parameters into a certificate template or an error.
 * Tests edit a copy of BasePolicy, build an enforcer from it with NewEnforcer and pass it input
 * made by Params. Policies are parsed when the enforcer is built and values are judged on each
 * EnforcePolicy call, so errors are expected at two different stages. A fake clock that stands at
 * one moment makes validity dates exact, and error texts are compared in full.
 */
#include "policy/enforcer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "pki/ip_address.h"
#include "policy/property.h"
#include "testing/csr.h"

namespace morwick::policy {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

config::Policy BasePolicy(std::string name = "web") {
  config::Policy p;
  p.name = std::move(name);
  p.validity_period = "P90D";
  p.key_usages = {"digitalSignature", "keyEncipherment"};
  // The repeated SERVER_AUTH is deliberate: TemplateFromPolicy expects the list to come out in the
  // same order with the duplicate kept.
  p.extended_key_usages = {"SERVER_AUTH", "CLIENT_AUTH", "SERVER_AUTH"};
  p.key_algorithm = config::KeyAlgorithm{{}, "EC_P256"};
  return p;
}

// 2030-01-31T12:00:00Z.
constexpr int64_t kJan31 = 1896091200;

class EnforcerTest : public ::testing::Test {
 protected:
  // Sets the zone for the whole process, so that calendar results do not depend on the machine
  // that runs the test.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // For policies that are expected to parse. Tests of refused policies call NewEnforcer directly,
  // because this helper reads the value even after reporting a failure.
  std::shared_ptr<const PolicyEnforcer> Enforcer(std::vector<config::Policy> policies) {
    auto enforcer = NewEnforcer(log::Logger(), policies, clock_);
    EXPECT_TRUE(enforcer.has_value()) << enforcer.error().message();
    return *enforcer;
  }

  // Supplies an EC P-256 key, which BasePolicy accepts, so a test that is not about keys does not
  // fail on one.
  ParametersInput Params(std::string cn, Values dns = {}) {
    ParametersInput in;
    in.sub_common_name = std::move(cn);
    in.alt_dns_names = std::move(dns);
    in.pub_key = keys::PublicKey::Share(ec_key_.get());
    return in;
  }

  base::FakeClock clock_{base::TimePoint(seconds(kJan31))};
  testing::PkeyPtr ec_key_ = testing::NewKey("P256");
};

// Each case breaks one field of an otherwise valid policy, so the message can only come from that
// field.
TEST_F(EnforcerTest, NewEnforcerRefusesUnparsablePolicies) {
  struct Case {
    std::function<void(config::Policy&)> edit;
    std::string error;
  } cases[] = {
      {[](config::Policy& p) { p.name = ""; }, "invalid empty policy name in configuration"},
      {[](config::Policy& p) { p.validity_period = "P1.5D"; }, "could not parse duration string"},
      {[](config::Policy& p) { p.key_usages = {}; }, "no Key Usage specified"},
      {[](config::Policy& p) { p.key_usages = {"DigitalSignature"}; },
       "invalid key usage: DigitalSignature"},
      {[](config::Policy& p) { p.extended_key_usages = {"server_auth"}; },
       "invalid extended key usage: server_auth"},
      {[](config::Policy& p) { p.key_algorithm->allowed_values = {"EC_P224"}; },
       "invalid default key algorithm:EC_P224"},
      {[](config::Policy& p) { p.key_algorithm->default_value = "P256"; },
       "invalid default key algorithm: P256 for policy: web"},
      {[](config::Policy& p) { p.key_algorithm.reset(); },
       "invalid default key algorithm:  for policy: web"},
  };
  for (const Case& c : cases) {
    config::Policy p = BasePolicy();
    c.edit(p);
    // The broken policy comes second, after a valid one. One bad entry makes the whole set fail,
    // and its position does not hide it.
    auto enforcer = NewEnforcer(log::Logger(), {BasePolicy("other"), p});
    ASSERT_FALSE(enforcer.has_value()) << c.error;
    EXPECT_EQ(enforcer.error().message(), c.error);
  }
  // Extended key usages and the validity period may be empty, unlike key usages, which are refused
  // in the table above.
  config::Policy no_ekus = BasePolicy();
  no_ekus.extended_key_usages = {};
  no_ekus.validity_period = "";
  EXPECT_TRUE(NewEnforcer(log::Logger(), {no_ekus}).has_value());
}

// Fixes the order in which problems are reported by giving input with more than one of them.
TEST_F(EnforcerTest, LookupErrors) {
  auto none = Enforcer({});
  EXPECT_EQ(none->EnforcePolicy("web", Params("a")).error().message(), "no policies defined");
  auto enforcer = Enforcer({BasePolicy()});
  EXPECT_EQ(enforcer->EnforcePolicy("", Params("a")).error().message(),
            "a policy must be specified");
  EXPECT_EQ(enforcer->EnforcePolicy("nope", Params("a")).error().message(), "policy not found");
  // The input is read before the policy is looked up.
  EXPECT_EQ(enforcer->EnforcePolicy("nope", Params("")).error().message(),
            "at least one of subject cn or alt_names must be provided");
  EXPECT_EQ(enforcer->GetPolicyKeyAlgorithmDefaults("nope").error().message(),
            "policy not found: nope");
  EXPECT_EQ(enforcer->GetPolicyKeyAlgorithmDefaults("web").value(), keys::KeyConfig::kP256);
}

TEST_F(EnforcerTest, TemplateFromPolicy) {
  auto tmpl = Enforcer({BasePolicy()})->EnforcePolicy("web", Params("svc", {"a.test"}));
  ASSERT_TRUE(tmpl.has_value()) << tmpl.error().message();
  EXPECT_EQ(tmpl->subject.common_name, "svc");
  EXPECT_EQ(tmpl->key_usage, pki::kKeyUsageDigitalSignature | pki::kKeyUsageKeyEncipherment);
  EXPECT_EQ(tmpl->ext_key_usage, (std::vector<pki::ExtKeyUsage>{pki::ExtKeyUsage::kServerAuth,
                                                                pki::ExtKeyUsage::kClientAuth,
                                                                pki::ExtKeyUsage::kServerAuth}));
  EXPECT_TRUE(tmpl->basic_constraints_valid);
  EXPECT_FALSE(tmpl->is_ca);
  EXPECT_EQ(tmpl->not_before, clock_.Now());
  // P90D is counted from the enforcer's clock, so both ends can be compared exactly.
  EXPECT_EQ(tmpl->not_after, clock_.Now() + hours(24 * 90));
  EXPECT_EQ(tmpl->dns_names, Values{"a.test"});
}

TEST_F(EnforcerTest, Validity) {
  // The shorter of the policy's and the requested period wins: P30D under P90D gives 30 days, P1Y
  // is cut to 90. A request of zero length falls back to `duration`, and without that to one hour.
  // A policy period of "P" sets no cap on `duration`, and with an empty policy period the
  // requested P1D is not used.
  struct Case {
    std::string policy_period;
    std::string requested;
    std::chrono::nanoseconds duration;
    std::chrono::system_clock::duration want;
  } cases[] = {
      {"P90D", "P30D", {}, hours(24 * 30)},
      {"P90D", "P1Y", {}, hours(24 * 90)},
      {"P90D", "PT0S", hours(2), hours(2)},
      {"P90D", "PT0S", {}, hours(1)},
      {"P", "", hours(2), hours(2)},
      {"P", "", {}, hours(1)},
      {"", "P1D", {}, hours(1)},
      {"P1M", "", {}, hours(24 * 31)},  // 31 January plus one month: 3 March
      {"PT36H", "P1D", {}, hours(24)},
  };
  // The P1M row depends on the clock: February 2030 has 28 days, so one month after 31 January
  // overshoots by 3 days and lands on 3 March, which is 28 + 3 = 31 days later.
  for (const Case& c : cases) {
    config::Policy p = BasePolicy();
    p.validity_period = c.policy_period;
    ParametersInput in = Params("svc");
    in.validity_period = c.requested;
    in.duration = c.duration;
    auto tmpl = Enforcer({p})->EnforcePolicy("web", in);
    ASSERT_TRUE(tmpl.has_value()) << tmpl.error().message();
    EXPECT_EQ(tmpl->not_after - tmpl->not_before, c.want) << c.policy_period << " " << c.requested;
  }

  // Period designators are case-sensitive, and a bad request is an error instead of a fallback to
  // the policy's period.
  ParametersInput lower = Params("svc");
  lower.validity_period = "p30d";
  EXPECT_EQ(Enforcer({BasePolicy()})->EnforcePolicy("web", lower).error().message(),
            "could not parse duration string 'validity_period': 'p30d'");
}

TEST_F(EnforcerTest, SubjectRules) {
  config::Policy p = BasePolicy();
  p.subject = config::SubjectAttributes{};
  // LOCKED ignores the request: the US and FR sent below are replaced by GB without an error.
  p.subject->country = Prop("LOCKED", {}, {"GB"});
  // Combines a pattern, a default and a limit of one value. The default fills in when the request
  // has no organization.
  p.subject->organization = Prop("OPTIONAL", {"^acme( ltd)?$"}, {"Acme"}, 0, 1);
  p.subject->locality = Prop("IGNORED");
  p.subject->organizational_unit = Prop("FORBIDDEN");
  auto enforcer = Enforcer({p});

  ParametersInput in = Params("svc");
  in.sub_country = {"US", "FR"};
  in.sub_locality = {"Leeds"};
  in.sub_state = {"Kent"};
  auto tmpl = enforcer->EnforcePolicy("web", in);
  ASSERT_TRUE(tmpl.has_value()) << tmpl.error().message();
  EXPECT_EQ(tmpl->subject.country, Values{"GB"});
  EXPECT_EQ(tmpl->subject.organization, Values{"Acme"});
  EXPECT_TRUE(tmpl->subject.locality.empty());
  EXPECT_EQ(tmpl->subject.province, Values{"Kent"});  // no rule: passes unchanged

  // The pattern is in lower case, yet this value passes and keeps its spelling: matching ignores
  // case and does not rewrite what was sent.
  in.sub_org = {"ACME Ltd"};
  EXPECT_EQ(enforcer->EnforcePolicy("web", in)->subject.organization, Values{"ACME Ltd"});
  in.sub_org = {"Evil"};
  EXPECT_EQ(enforcer->EnforcePolicy("web", in).error().message(),
            "failed to validate Subject in CSR: Organization is set to Evil, which is not in list "
            "of allowed values");
  // Clears the organization that was just refused, so that the unit is the only violation left.
  in.sub_org = {};
  in.sub_org_unit = {"ops"};
  EXPECT_EQ(enforcer->EnforcePolicy("web", in).error().message(),
            "failed to validate Subject in CSR: OrganizationalUnit was specified, but policy is "
            "set to FORBIDDEN");

  config::Policy locked_cn = BasePolicy();
  locked_cn.subject = config::SubjectAttributes{};
  locked_cn.subject->common_name = Prop("LOCKED", {}, {"x"});
  // LOCKED on the common name is accepted when the enforcer is built and reported only when a
  // request is enforced.
  EXPECT_EQ(Enforcer({locked_cn})->EnforcePolicy("web", Params("svc")).error().message(),
            "failed to validate Subject in CSR: Unsupported policy configuration: LOCKED value "
            "specified for CommonName");

  config::Policy required_cn = BasePolicy();
  required_cn.subject = config::SubjectAttributes{};
  required_cn.subject->common_name = Prop("REQUIRED", {"^svc-[0-9]+$"}, {}, 1, 1);
  auto cn = Enforcer({required_cn});
  EXPECT_EQ(cn->EnforcePolicy("web", Params("SVC-12"))->subject.common_name, "SVC-12");
  // The DNS name is needed to reach the policy rule. With no name at all, the earlier input check
  // would answer instead.
  EXPECT_EQ(cn->EnforcePolicy("web", Params("", {"a.test"})).error().message(),
            "failed to validate Subject in CSR: CommonName was not specified, but policy is set "
            "to REQUIRED");
}

TEST_F(EnforcerTest, SanRules) {
  config::Policy p = BasePolicy();
  p.sans = config::Sans{};
  p.sans->dns_names = Prop("REQUIRED", {"^[a-z0-9-]+\\.test$"}, {}, 1, 3);
  // The patterns are written in canonical address text because that is the form the request is
  // converted to before matching.
  p.sans->ip_addresses = Prop("REQUIRED", {"10.0.0.1", "^2001:db8::"}, {}, 1, 2);
  p.sans->rfc822_names = Prop("IGNORED");
  // Has a default, which the first request below shows is not applied to alternative names, in
  // contrast to the subject rules.
  p.sans->uniform_resource_identifiers = Prop("OPTIONAL", {"^spiffe://t/"}, {"spiffe://t/d"}, 0, 1);
  auto enforcer = Enforcer({p});

  ParametersInput in = Params("svc", {"a.test"});
  in.alt_emails = {"x@y.test"};
  auto tmpl = enforcer->EnforcePolicy("web", in);
  ASSERT_TRUE(tmpl.has_value()) << tmpl.error().message();
  EXPECT_EQ(tmpl->dns_names, Values{"a.test"});
  EXPECT_TRUE(tmpl->email_addresses.empty());  // IGNORED drops them
  EXPECT_TRUE(tmpl->ip_addresses.empty());     // REQUIRED IP rule: absence passes
  EXPECT_TRUE(tmpl->uris.empty());             // SAN defaults are never added

  in.alt_ips = {"::ffff:10.0.0.1", "2001:DB8::5"};  // compared in canonical text form
  in.alt_uris = {"spiffe://t/ns/x"};
  tmpl = enforcer->EnforcePolicy("web", in);
  ASSERT_TRUE(tmpl.has_value()) << tmpl.error().message();
  EXPECT_EQ(tmpl->ip_addresses.size(), 2u);
  EXPECT_EQ(tmpl->uris, Values{"spiffe://t/ns/x"});

  // Rows that test addresses or URIs include a valid DNS name, because its absence would be
  // reported first. Four names exceed the 1..3 range even though each one matches the pattern.
  struct Case {
    Values dns;
    Values ips;
    Values uris;
    std::string error;
  } cases[] = {
      {{}, {}, {}, "DNS was not specified, but policy is set to REQUIRED"},
      {{"a.test", "b.test", "c.test", "d.test"},
       {},
       {},
       "found 4 instances of DNS (expected 1..3)"},
      {{"a.example"}, {}, {}, "DNS is set to a.example, which is not in list of allowed values"},
      {{"a.test"},
       {"10.0.0.2"},
       {},
       "IP is set to 10.0.0.2, which is not in list of allowed values"},
      {{"a.test"},
       {},
       {"https://x"},
       "URI is set to https://x, which is not in list of allowed values"},
  };
  for (const Case& c : cases) {
    ParametersInput bad = Params("svc", c.dns);
    bad.alt_ips = c.ips;
    bad.alt_uris = c.uris;
    auto got = enforcer->EnforcePolicy("web", bad);
    ASSERT_FALSE(got.has_value()) << c.error;
    // These messages carry no "failed to validate" prefix, unlike those for the subject.
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(EnforcerTest, KeyRestrictions) {
  config::Policy p = BasePolicy();
  p.key_algorithm->allowed_values = {"EC_P256", "RSA_2048", "EC_ED25519"};
  auto enforcer = Enforcer({p});
  // A modulus of 2047 bits takes 256 bytes, just as one of 2048 bits does, and it is accepted
  // under RSA_2048.
  for (const char* kind : {"P256", "RSA2047", "ED25519"}) {
    testing::PkeyPtr key = testing::NewKey(kind);
    ParametersInput in = Params("svc");
    in.pub_key = keys::PublicKey::Share(key.get());
    EXPECT_TRUE(enforcer->EnforcePolicy("web", in).has_value()) << kind;
  }
  // Narrows the list to one entry. The checks below build new enforcers from the edited policy,
  // since the one above was made from the wider list.
  p.key_algorithm->allowed_values = {"EC_P256"};
  testing::PkeyPtr rsa = testing::NewKey("RSA2048");
  ParametersInput in = Params("svc");
  in.pub_key = keys::PublicKey::Share(rsa.get());
  EXPECT_EQ(Enforcer({p})->EnforcePolicy("web", in).error().message(),
            "public key algorithm RSA (2048) is not allowed");
  // Same algorithm, different curve: being an EC key is not enough, the size must be on the list
  // as well.
  testing::PkeyPtr p384 = testing::NewKey("P384");
  in.pub_key = keys::PublicKey::Share(p384.get());
  EXPECT_EQ(Enforcer({p})->EnforcePolicy("web", in).error().message(),
            "public key algorithm ECDSA (384) is not allowed");
}

}  // namespace
}  // namespace morwick::policy
