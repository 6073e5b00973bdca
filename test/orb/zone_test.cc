/*
 * Checks how a server policy turns into the two things a certificate request meets: a zone
 * configuration that fills its gaps and a policy that accepts or refuses it. The table test sends
 * requests through Check, which applies both in that order, and looks for a piece of the expected
 * error. The other tests look at the filling and at the parsing of key names on their own,
 * including a policy that cannot be converted.
 */
#include "orb/zone.h"

#include <gtest/gtest.h>

#include "orb/errors.h"

namespace morwick::orb {
namespace {

ZoneRequest Request(std::string cn, std::vector<std::string> dns = {}) {
  ZoneRequest request;
  request.subject.common_name = std::move(cn);
  request.dns_names = std::move(dns);
  request.key_type = KeyType::kRSA;
  request.key_length = 2048;
  return request;
}

// Replaces the RSA settings that Request puts in. The key is described by its curve, so the length
// is set to 0 and no longer says 2048.
ZoneRequest Ed25519(std::string cn) {
  ZoneRequest request = Request(std::move(cn));
  request.key_type = KeyType::kED25519;
  request.key_length = 0;
  request.key_curve = EllipticCurve::kED25519;
  return request;
}

// Completes the request with the zone's defaults and checks it, as the platform
// operations do before a request is sent.
base::Status Check(const ServerPolicy& server, ZoneRequest request) {
  ZoneConfiguration zone = ToZoneConfig(server);
  base::Result<ZonePolicy> policy = ToPolicy(server);
  // A policy that fails to convert comes back as an error too, so a refusal in the table proves
  // little without its expected text.
  if (!policy) return std::unexpected(policy.error());
  // Filling has to come before checking: with a locked organisation, a request that names none is
  // accepted because the zone's value is already in place.
  UpdateCertificateRequest(zone, request);
  return ValidateCertificateRequest(*policy, request);
}

TEST(OrbZoneTest, RequestsAgainstZonePolicies) {
  ServerPolicy open;
  open.subj_alt_name_dns_allowed = true;

  ServerPolicy dotted_domain;
  // A leading dot demands at least one label in front of the domain ('+' in the pattern), while a
  // domain without it also matches itself ('*'). example.com is therefore refused here and
  // accepted by bare_domain; a.b.example.com passes here.
  dotted_domain.whitelisted_domains = {".example.com"};
  ServerPolicy bare_domain;
  bare_domain.whitelisted_domains = {"example.com"};
  ServerPolicy wildcard_domain = bare_domain;
  wildcard_domain.wildcards_allowed = true;

  ServerPolicy locked_org = open;
  // The pairs hold a locked flag and a value. A locked value is enforced by the policy as well as
  // used as a default.
  locked_org.subject.organization = {true, "Acme.Inc"};
  ServerPolicy locked_size = open;
  locked_size.key_pair.key_size = {true, 3072};
  ServerPolicy locked_curve = open;
  locked_curve.key_pair.elliptic_curve = {true, "P-256"};
  ServerPolicy no_dns;  // no DNS names allowed, no domains listed
  ServerPolicy locked_rsa = open;
  locked_rsa.key_pair.key_algorithm = {true, "RSA"};

  ZoneRequest acme = Request("x");
  acme.subject.organization = {"Acme.Inc"};
  ZoneRequest acme_wildcard = Request("x");
  // Differs from Acme.Inc just where the dot stands, so it would match if the locked value were
  // put into the pattern unescaped.
  acme_wildcard.subject.organization = {"AcmeXInc"};
  ZoneRequest rsa3072 = Request("x");
  rsa3072.key_length = 3072;

  struct Case {
    const char* name;
    // A reference, so the policies above must outlive the table. The request is a copy, and Check
    // takes another, so the defaults filled in there do not reach the table.
    const ServerPolicy& policy;
    ZoneRequest request;
    // Matched as a part of the message, so a row may give the whole text or a fragment of it.
    std::string error;  // empty: accepted
  } cases[] = {
      {"open zone", open, Request("anything", {"a.b"}), ""},
      {"dot needs a label: bare refused", dotted_domain, Request("example.com"),
       "common name example.com is not allowed in this policy: "
       "[^([\\p{L}\\p{N}-]+\\.)+example\\.com$]"},
      {"dot needs a label: sub accepted", dotted_domain,
       Request("a.b.example.com", {"c.example.com"}), ""},
      {"no dot: bare accepted", bare_domain, Request("example.com", {"example.com"}), ""},
      {"DNS outside the domain", bare_domain, Request("example.com", {"evil.org"}),
       "DNS SANs [evil.org] do not match regular expressions: "
       "[^([\\p{L}\\p{N}-]+\\.)*example\\.com$]"},
      {"wildcard refused", bare_domain, Request("*.example.com"), "is not allowed in this policy"},
      {"wildcard allowed", wildcard_domain, Request("*.example.com"), ""},
      {"locked organisation, exact", locked_org, acme, ""},
      {"locked organisation: dot is no wildcard", locked_org, acme_wildcard,
       "organization [AcmeXInc] doesn't match regular expressions: [^Acme\\.Inc$]"},
      {"locked organisation fills an empty one", locked_org, Request("x"), ""},
      {"size locked at 3072 refuses 2048", locked_size, Request("x"),
       "the requested Key Type and Size do not match any of the allowed Key Types and Sizes"},
      {"size locked at 3072 accepts 3072", locked_size, rsa3072, ""},
      {"Ed25519 through the ECDSA curves", open, Ed25519("x"), ""},
      {"Ed25519 refused by a locked P-256 curve", locked_curve, Ed25519("x"),
       "the requested Key Type and Size"},
      {"Ed25519 refused by a locked RSA algorithm", locked_rsa, Ed25519("x"),
       "the requested Key Type and Size"},
      {"no DNS allowed: none given", no_dns, Request("x"), ""},
      {"no DNS allowed: one given", no_dns, Request("x", {"a.example.com"}),
       "DNS SANs [a.example.com] do not match regular expressions: []"},
  };
  for (const Case& c : cases) {
    base::Status status = Check(c.policy, c.request);
    if (c.error.empty()) {
      // The streamed operands are evaluated when the expectation fails, so error() is not called
      // on a status that holds success.
      EXPECT_TRUE(status.has_value()) << c.name << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status.has_value()) << c.name;
      EXPECT_NE(status.error().message().find(c.error), std::string::npos)
          << c.name << ": " << status.error().message();
    }
  }
}

TEST(OrbZoneTest, ZoneDefaultsFillTheRequest) {
  ServerPolicy server;
  // Locked and unlocked values both serve as defaults: the unlocked unit and the locked country
  // are filled in alike. The organisation is left alone because the request brings its own.
  server.subject.organization = {false, "Acme"};
  server.subject.organizational_unit = {false, {"A", "B"}};
  server.subject.country = {true, "NL"};
  // The algorithm and curve names are given in lower case on purpose; they have to parse as ECDSA
  // and P-384 all the same.
  server.key_pair.key_algorithm = {false, "ec"};
  server.key_pair.elliptic_curve = {false, "p-384"};
  ZoneConfiguration zone = ToZoneConfig(server);
  ASSERT_TRUE(zone.key_configuration);
  EXPECT_EQ(zone.key_configuration->key_type, KeyType::kECDSA);
  EXPECT_EQ(zone.key_configuration->key_curves, std::vector{EllipticCurve::kP384});

  ZoneRequest request;
  request.key_type = KeyType::kECDSA;
  request.subject.organization = {"Own"};
  UpdateCertificateRequest(zone, request);
  EXPECT_EQ(request.subject.organization, std::vector<std::string>{"Own"});
  EXPECT_EQ(request.subject.organizational_unit, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(request.subject.country, std::vector<std::string>{"NL"});
  EXPECT_TRUE(request.subject.locality.empty());
  EXPECT_EQ(request.key_curve, EllipticCurve::kP384);
  EXPECT_EQ(request.signature_algorithm, kSHA256WithRSA);

  // Without a key configuration an RSA request gets 2048 bits.
  ZoneRequest rsa;
  UpdateCertificateRequest(ToZoneConfig(ServerPolicy{}), rsa);
  EXPECT_EQ(rsa.key_length, 2048);
}

TEST(OrbZoneTest, KeyNamesAndUnknownLockedAlgorithm) {
  EXPECT_EQ(ParseCurve("P-521"), EllipticCurve::kP521);
  EXPECT_EQ(ParseCurve("ed25519"), EllipticCurve::kED25519);
  // An empty or unknown curve name falls back to P-256 and raises no error.
  EXPECT_EQ(ParseCurve(""), EllipticCurve::kP256);
  EXPECT_EQ(ParseCurve("brainpool"), EllipticCurve::kP256);
  // The curve name takes part in the choice: an elliptic-curve algorithm with ED25519 as its curve
  // gives the Ed25519 key type.
  EXPECT_EQ(ParseKeyType("ECC", "ED25519").value(), KeyType::kED25519);
  EXPECT_EQ(ParseKeyType("ecdsa", "").value(), KeyType::kECDSA);

  ServerPolicy server;
  // The two conversions treat an unknown algorithm differently. ToPolicy fails with a user data
  // error, while ToZoneConfig succeeds and leaves the key configuration out, so a caller that
  // needs the error must use ToPolicy.
  server.key_pair.key_algorithm = {true, "DSA"};
  base::Result<ZonePolicy> policy = ToPolicy(server);
  ASSERT_FALSE(policy);
  EXPECT_TRUE(policy.error().Is<UserDataError>());
  EXPECT_NE(policy.error().message().find("unknown key type: DSA"), std::string::npos);
  EXPECT_FALSE(ToZoneConfig(server).key_configuration);
}

}  // namespace
}  // namespace morwick::orb
