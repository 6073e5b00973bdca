/*
 * Checks how a map of already parsed JWT claims turns into an authorizer or an error. One table
 * drives it: each row pairs claims with the server's authorization section and names either the
 * start of the expected error or the policies to allow and refuse. The loop converts the row's
 * JSON object to the map the function takes, calls it, and then follows one of those two paths. No
 * token, key or network is involved.
 */
#include "auth/custom_claims.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morwick::auth {
namespace {

using json = nlohmann::json;

TEST(CustomClaimsTest, AuthorizerFromClaims) {
  config::Authorization prod;
  prod.configuration = "prod";
  // Copied before the extra fields are set, so both sections accept "prod" while only this one
  // also accepts "id-7" and reads the policy list from "roles".
  config::Authorization aliased = prod;
  aliased.configuration_id = "id-7";
  aliased.custom_claims_aliases = config::CustomClaimsAliases{"", "", "roles"};

  struct Case {
    std::string name;
    json claims;
    std::optional<config::Authorization> authorization;
    std::string error = {};                 // empty: accepted
    std::vector<std::string> allowed = {};  // policies the authorizer must allow
    std::vector<std::string> refused = {};  // and refuse
  };
  const std::string cfg(kConfigurationClaim), all(kAllowAllPoliciesClaim),
      list(kAllowedPoliciesClaim);
  // A string for allow-all is compared after trimming and without regard to case, so "TRUE "
  // grants everything, while "yes" is no error and grants nothing. List entries are trimmed too:
  // "a, b" allows "b" but not " b". A null claim counts as absent, yet an empty string list counts
  // as present and so conflicts with allow-all.
  const std::vector<Case> cases = {
      {"allow-all string with a space", {{cfg, "prod"}, {all, "TRUE "}}, prod, "", {"a", "z"}, {}},
      {"allow-all other string", {{cfg, "prod"}, {all, "yes"}}, prod, "", {}, {"a"}},
      {"comma list", {{cfg, "prod"}, {list, "a, b"}}, prod, "", {"a", "b"}, {"c", " b"}},
      {"array list", {{cfg, "prod"}, {list, {"a"}}, {all, false}}, prod, "", {"a"}, {"b"}},
      {"neither claim", {{cfg, "prod"}}, prod, "", {}, {"a", ""}},
      {"null claims are missing",
       {{cfg, "prod"}, {all, nullptr}, {list, nullptr}},
       prod,
       "",
       {},
       {"a"}},
      {"empty string list with allow-all",
       {{cfg, "prod"}, {all, true}, {list, ""}},
       prod,
       "misconfigured JWT detected, must configure claim value for either "
       "\"talvex-morwick.allowAllPolicies\" or \"talvex-morwick.allowedPolicies\", but not both"},
      {"list and allow-all",
       {{cfg, "prod"}, {all, true}, {list, {"a"}}},
       prod,
       "misconfigured JWT detected"},
      {"configuration a number",
       {{cfg, 5}},
       prod,
       "error parsing config claim 'talvex-morwick.configuration' as string invalid value type "
       "for key 'talvex-morwick.configuration'"},
      {"configuration missing",
       {{all, true}},
       prod,
       "missing configuration claim value, add a claim value for "
       "\"talvex-morwick.configuration\""},
      {"configuration other",
       {{cfg, "other"}},
       prod,
       "configuration value of \"other\" is not allowed, must be one of: prod"},
      {"configuration without section",
       {{cfg, "prod"}},
       std::nullopt,
       "configuration value of \"prod\" is not allowed, must be one of: "},
      {"configuration by id, two allowed",
       {{cfg, "x"}},
       aliased,
       "configuration value of \"x\" is not allowed, must be one of: id-7, prod"},
      {"list a number",
       {{cfg, "prod"}, {list, 5}},
       prod,
       "\"talvex-morwick.allowedPolicies\" claim is malformed: \"talvex-morwick.allowedPolicies\" "
       "claim value is neither string array nor string: float64"},
      {"list with a number",
       {{cfg, "prod"}, {list, {"a", 1}}},
       prod,
       "\"talvex-morwick.allowedPolicies\" claim is malformed: talvex-morwick.allowedPolicies is "
       "invalid"},
      {"allow-all a list",
       {{cfg, "prod"}, {all, {true}}},
       prod,
       "\"talvex-morwick.allowAllPolicies\" claim is malformed: "},
      {"alias read, default ignored",
       {{cfg, "id-7"}, {"roles", {"r"}}, {list, {"a"}}},
       aliased,
       "",
       {"r"},
       {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got =
        AuthorizerFromCustomClaims(c.claims.get<std::map<std::string, json>>(), c.authorization);
    if (!c.error.empty()) {
      // The assertion must come before error() is read. Matching the start is enough, since some
      // rows leave out a tail such as the detail after "claim is malformed: ".
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    for (const std::string& p : c.allowed) EXPECT_TRUE(got->Allowed({p})) << p;
    for (const std::string& p : c.refused) EXPECT_FALSE(got->Allowed({p})) << p;
  }
}

}  // namespace
}  // namespace morwick::auth
