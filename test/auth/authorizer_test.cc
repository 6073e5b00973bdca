/*
 * Checks how allow-lists turn into policy decisions and how authenticated callers are named. A
 * list goes through NewAuthorizer into an Authorizer, an EmptyToken holds that authorizer, and a
 * successful Validate returns it beside the token's identity. NewUnix and NewKube enter the same
 * path from configuration, so the later tests go through Validate and then Allowed. The rule they
 * share is that an absent list permits every policy while a present but empty list permits none.
 */
#include "auth/authorizer.h"

#include <gtest/gtest.h>

#include "auth/empty_token.h"
#include "auth/token.h"

namespace morwick::auth {
namespace {

// Filter narrows a set in place to what both sides hold, and the full set changes nothing on
// either side: {a, b} filtered by {b, c} leaves {b}, while {a} filtered by All() stays {a}.
TEST(SetTest, Filter) {
  Set all = Set::All();
  all.Filter(Set::All());
  EXPECT_TRUE(all.all());
  EXPECT_TRUE(all.Has("anything"));

  Set narrowed = Set::All();
  narrowed.Filter(Set::Of({"a"}));
  EXPECT_FALSE(narrowed.all());
  EXPECT_TRUE(narrowed.Has("a"));
  EXPECT_FALSE(narrowed.Has("b"));

  Set ab = Set::Of({"a", "b"});
  ab.Filter(Set::Of({"b", "c"}));
  EXPECT_EQ(ab.values(), (std::unordered_set<std::string>{"b"}));

  Set kept = Set::Of({"a"});
  kept.Filter(Set::All());
  EXPECT_EQ(kept.values(), (std::unordered_set<std::string>{"a"}));

  Set none = Set::Of({});
  // Add takes several names in one call and mixes literals with std::string.
  none.Add("x", std::string("y"));
  EXPECT_TRUE(none.Has("x"));
  EXPECT_TRUE(none.Has("y"));
}

TEST(AuthorizerTest, AbsentListAllowsEverythingEmptyListNothing) {
  EXPECT_TRUE(NewAuthorizer(std::nullopt).Allowed({"web"}).has_value());

  auto refused = NewAuthorizer(std::vector<std::string>{}).Allowed({"web"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "not allowed to use policy named \"web\"");

  // A refusal quotes the policy that was asked for, not the ones on the list: asking an api-only
  // authorizer for web names web.
  Authorizer api = NewAuthorizer(std::vector<std::string>{"api"});
  EXPECT_TRUE(api.Allowed({"api"}).has_value());
  auto web = api.Allowed({"web"});
  ASSERT_FALSE(web.has_value());
  EXPECT_EQ(web.error().message(), "not allowed to use policy named \"web\"");
}

TEST(IdentityTest, Texts) {
  using Claims = std::map<std::string, nlohmann::json>;
  // The braces around issuer and subject belong to the identity text itself.
  EXPECT_EQ(JWTParsedToken(Claims{{"iss", "idp-1"}, {"sub", "svc-a"}}).Identity(),
            "jwt://issuer/{idp-1}/subject/{svc-a}");
  EXPECT_EQ(JWTParsedToken(Claims{{"iss", "idp-1"}}).Identity(),
            "jwt://issuer/{idp-1}/subject/{unknown}");
  // A claim of the wrong JSON type counts as unknown instead of being printed, so the number 42
  // never reaches the identity.
  EXPECT_EQ(JWTParsedToken(Claims{{"iss", 42}, {"sub", ""}}).Identity(),
            "jwt://issuer/{unknown}/subject/{unknown}");
  EXPECT_EQ(AwsParsedToken("123", "eu-west-1", "i-9").Identity(),
            "aws://account/123/region/eu-west-1/instanceId/i-9");
  // Parts are inserted unescaped, so the slash in obj/2 adds a path segment.
  EXPECT_EQ(AzureParsedToken("sub-1", "obj/2").Identity(),
            "azure://subscriptions/sub-1/objectId/obj/2");
  EXPECT_EQ(GoogleParsedToken("p", "z", "i").Identity(), "google://projects/p/zones/z/instances/i");
  EXPECT_EQ(NoopAuthenticationToken().Identity(), "none");
}

TEST(EmptyTokenTest, AcceptsOnlyTheEmptyToken) {
  EmptyToken authenticator(NewAuthorizer(std::vector<std::string>{"a"}));
  EXPECT_EQ(authenticator.Method(), "NONE");

  auto ok = authenticator.Validate(base::Context::Background(), "");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->token->Identity(), "none");
  EXPECT_TRUE(ok->authorizer->Allowed({"a"}).has_value());
  EXPECT_FALSE(ok->authorizer->Allowed({"b"}).has_value());

  auto refused = authenticator.Validate(base::Context::Background(), "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "expected empty authentication token");
}

}  // namespace
}  // namespace morwick::auth

namespace morwick::auth {
namespace {

TEST(NewUnixTest, AllowedPoliciesOfTheUnixSocket) {
  // Folds both steps into one answer: false means either that validation failed or that the policy
  // was refused.
  auto allows = [](const std::shared_ptr<EmptyToken>& a, const std::string& policy) {
    auto v = a->Validate(base::Context::Background(), "");
    return v.has_value() && v->authorizer->Allowed({policy}).has_value();
  };
  EXPECT_TRUE(allows(NewUnix(std::nullopt), "web"));
  EXPECT_TRUE(allows(NewUnix(config::Authentication{}), "web"));
  config::Authentication auth;
  auth.unix_socket = config::UnixSocket{};
  EXPECT_TRUE(allows(NewUnix(auth), "web"));  // list absent
  auth.unix_socket->allowed_policies = std::vector<std::string>{};
  EXPECT_FALSE(allows(NewUnix(auth), "web"));  // present and empty
  auth.unix_socket->allowed_policies = std::vector<std::string>{"web"};
  EXPECT_TRUE(allows(NewUnix(auth), "web"));
  EXPECT_FALSE(allows(NewUnix(auth), "api"));

  // The Kubernetes side reads its list straight from the controller section, without a nested
  // optional section like unix_socket.
  EXPECT_TRUE(allows(NewKube(std::nullopt), "web"));
  config::Controller controller;
  EXPECT_TRUE(allows(NewKube(controller), "web"));
  controller.allowed_policies = std::vector<std::string>{"api"};
  EXPECT_FALSE(allows(NewKube(controller), "web"));
  EXPECT_TRUE(allows(NewKube(controller), "api"));
}

}  // namespace
}  // namespace morwick::auth
