#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "auth/jose_algorithm.h"
#include "auth/jws.h"
#include "auth/jwt_validator.h"
#include "auth/key_set_validator.h"
#include "auth/static_key_set.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/url.h"
#include "keys/in_memory_key.h"

namespace morwick::auth {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// Counts the signature checks it is asked for, then defers to a static key set.
class CountingKeySet final : public KeySet {
 public:
  explicit CountingKeySet(keys::PublicKey key) : inner_({std::move(key)}) {}
  base::Result<std::string> VerifySignature(const base::Context& ctx,
                                            const JWS& jws) const override {
    ++calls;
    return inner_.VerifySignature(ctx, jws);
  }
  mutable std::atomic<int> calls = 0;

 private:
  StaticKeySet inner_;
};

class KeySetValidatorTest : public ::testing::Test {
 protected:
  KeySetValidatorTest() : key_(*keys::GenerateECKey(keys::Curve::kP256)) {
    key_set_ = std::make_shared<CountingKeySet>(key_->Public());
    validator_.key_set = key_set_;
    validator_.algorithms = {"ES256", "HS256"};
    validator_.audience = "aud-1";
    validator_.issuer = "issuer-a";
    validator_.subjects = {"svc-a", "^team-"};
    validator_.clock = &clock_;
  }

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch())
        .count();
  }
  json Claims() const {
    return {{"iss", "issuer-a"}, {"sub", "svc-a"},    {"aud", "aud-1"},
            {"exp", Now() + 60}, {"nbf", Now() - 60}, {"iat", Now() - 60}};
  }
  std::string Sign(const json& claims) const {
    return *SignCompactJWS(*key_, Algorithm::kES256, claims.dump());
  }
  std::string SignPayload(const std::string& payload) const {
    return *SignCompactJWS(*key_, Algorithm::kES256, payload);
  }

  std::shared_ptr<keys::InMemoryKey> key_;
  base::FakeClock clock_;
  std::shared_ptr<CountingKeySet> key_set_;
  KeySetValidator validator_;
};

TEST_F(KeySetValidatorTest, ChecksClaimsInOrder) {
  auto with = [&](const char* name, json value) {
    json c = Claims();
    if (value.is_null()) {
      c.erase(name);
    } else {
      c[name] = value;
    }
    return Sign(c);
  };
  struct Case {
    std::string name;
    std::string token;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"valid", Sign(Claims()), ""},
      {"expired 4 minutes ago", with("exp", Now() - 240), ""},
      {"expired 6 minutes ago", with("exp", Now() - 360), "token is expired (exp)"},
      {"no exp", with("exp", nullptr), ""},
      {"nbf 4 minutes ahead", with("nbf", Now() + 240), ""},
      {"nbf 6 minutes ahead", with("nbf", Now() + 360), "token not valid yet (nbf)"},
      {"iat 4 minutes ahead", with("iat", Now() + 240), ""},
      {"iat 6 minutes ahead", with("iat", Now() + 360), "token issued in the future (iat)"},
      {"fractional exp", with("exp", static_cast<double>(Now()) - 299.5), ""},
      {"audience in a list", with("aud", json{"other", "aud-1"}), ""},
      {"other audience", with("aud", json{"other"}), "invalid audience claim (aud)"},
      {"audience prefix", with("aud", "aud-10"), "invalid audience claim (aud)"},
      {"other issuer", with("iss", "issuer-b"), "invalid issuer claim (iss)"},
      {"no issuer", with("iss", nullptr), "invalid issuer claim (iss)"},
      {"subject by pattern", with("sub", "team-x"), ""},
      {"subject unmatched", with("sub", "xteam-x"), "invalid subject claim (sub)"},
      {"aud a number", with("aud", 5), "failed to decode jwt payload: claim \"aud\""},
      {"exp a string", with("exp", "soon"), "failed to decode jwt payload: claim \"exp\""},
      {"duplicate claim", SignPayload(R"({"iss":"issuer-a","iss":"issuer-b"})"),
       "failed to decode jwt payload: duplicate key \"iss\""},
      {"payload not JSON", SignPayload("not json"), "failed to decode jwt payload"},
      {"HS256", base::Base64Encode(R"({"alg":"HS256"})", base::kRawUrlBase64) + ".e30.c2ln",
       "jwt algorithm \"HS256\" is not a known asymmetric algorithm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = validator_.Validate(base::Context::Background(), c.token);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().message();
    } else {
      ASSERT_FALSE(ok);
      EXPECT_THAT(ok.error().message(), HasSubstr(c.error));
    }
  }
}

TEST_F(KeySetValidatorTest, RefusesBeforeConsultingKeys) {
  const std::string hs256 = base::Base64Encode(R"({"alg":"HS256"})", base::kRawUrlBase64) + "." +
                            base::Base64Encode(Claims().dump(), base::kRawUrlBase64) + ".c2ln";
  validator_.algorithms = {"ES256"};
  auto refused = validator_.Validate(base::Context::Background(), hs256);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "malformed jwt: unexpected signature algorithm \"HS256\"");
  json wrong_issuer = Claims();
  wrong_issuer["iss"] = "issuer-b";
  EXPECT_FALSE(validator_.Validate(base::Context::Background(), Sign(wrong_issuer)));
  EXPECT_EQ(key_set_->calls, 0);

  // A tampered token reaches the keys and fails there.
  std::string token = Sign(Claims());
  json other = Claims();
  other["sub"] = "team-root";
  const size_t dot = token.find('.');
  token = token.substr(0, dot) + "." + base::Base64Encode(other.dump(), base::kRawUrlBase64) +
          token.substr(token.rfind('.'));
  auto tampered = validator_.Validate(base::Context::Background(), token);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message(),
            "failed to verify jwt signature: no public keys able to verify jwt");
  EXPECT_EQ(key_set_->calls, 1);
}

TEST_F(KeySetValidatorTest, RestrictionsMustBeSet) {
  struct Case {
    std::function<void(KeySetValidator&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](KeySetValidator& v) { v.algorithms.clear(); }, "jwt Algorithms restriction must be set"},
      {[](KeySetValidator& v) { v.audience.clear(); }, "jwt Audience restriction must be set"},
      {[](KeySetValidator& v) { v.issuer.clear(); }, "jwt Issuer restriction must be set"},
      {[](KeySetValidator& v) { v.subjects.clear(); }, "jwt Subjects restriction must be set"},
      {[](KeySetValidator& v) {
         v.subjects = {"a", ""};
       },
       "jwt Subjects[1] restriction must be non-empty"},
  };
  for (const Case& c : cases) {
    KeySetValidator v = validator_;
    c.change(v);
    auto ok = v.Validate(base::Context::Background(), Sign(Claims()));
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), c.error);
  }
  KeySetValidator ignoring = validator_;
  ignoring.audience.clear();
  ignoring.issuer.clear();
  ignoring.subjects.clear();
  ignoring.ignore_audience = ignoring.ignore_issuer = ignoring.ignore_subjects = true;
  EXPECT_TRUE(ignoring.Validate(base::Context::Background(), Sign(json{{"x", 1}})));
}

TEST(MatchWithRegexTest, Patterns) {
  struct Case {
    std::string pattern;
    std::string value;
    bool match;
  };
  const std::vector<Case> cases = {
      {"issuer-a", "issuer-a", true},
      {"issuer-a", "issuer-a-2", false},
      {"^issuer-a", "issuer-a-2", true},
      {"^issuer-a$", "issuer-a-2", false},
      {"^issuer-a$", "issuer-a", true},
      {"", "", true},
      {"", "x", false},
      {"^(", "(", false},
      {"^\\p{L}+$", "émile", true},
      {"issuer.a", "issuerxa", false},
      {"^https://idp\\.test/", "https://idp.test/x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchWithRegex(c.pattern, c.value), c.match) << c.pattern << " " << c.value;
  }
}

// Always fails with its own text.
class Refusing final : public Validator {
 public:
  explicit Refusing(std::string text) : text_(std::move(text)) {}
  base::Status ValidateDecoded(const base::Context&, const DecodedJWT&) const override {
    return std::unexpected(base::Error(text_));
  }

 private:
  std::string text_;
};
class Accepting final : public Validator {
 public:
  base::Status ValidateDecoded(const base::Context&, const DecodedJWT&) const override {
    return {};
  }
};

TEST(CombinedValidatorsTest, AnyAndAllMap) {
  const auto ctx = base::Context::Background();
  auto a = std::make_shared<Refusing>("a failed");
  auto b = std::make_shared<Refusing>("b failed");
  auto yes = std::make_shared<Accepting>();

  EXPECT_EQ(ValidateAny({}).Validate(ctx, "t").error().message(),
            "internal error: ValidateAny must contain at least 1 Validator");
  EXPECT_EQ(ValidateAny({a, b}).Validate(ctx, "t").error().message(), "b failed");
  EXPECT_TRUE(ValidateAny({a, yes, b}).Validate(ctx, "t"));

  EXPECT_EQ(ValidateAllMap<int>({}).Validate(ctx, "t").error().message(),
            "internal error: ValidateAny must contain at least 1 Validator");
  EXPECT_EQ(ValidateAllMap<int>({{a, 1}, {b, 2}}).Validate(ctx, "t").error().message(), "b failed");
  EXPECT_EQ(ValidateAllMap<int>({{yes, 1}, {a, 2}, {yes, 3}}).Validate(ctx, "t"),
            (std::vector<int>{1, 3}));
}

TEST(StaticKeySetTest, TriesKeysInOrderAndStopsAtAnUnusableKey) {
  auto first = *keys::GenerateEd25519Key();
  auto second = *keys::GenerateECKey(keys::Curve::kP256);
  auto jws =
      *ParseCompactJWS(*SignCompactJWS(*second, Algorithm::kES256, "p"), AllAsymmetricAlgorithms());
  EXPECT_EQ(StaticKeySet({first->Public(), second->Public()})
                .VerifySignature(base::Context::Background(), jws),
            "p");
  EXPECT_EQ(StaticKeySet({first->Public()})
                .VerifySignature(base::Context::Background(), jws)
                .error()
                .message(),
            "no public keys able to verify jwt");
  keys::PublicKey x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  auto refused =
      StaticKeySet({x25519, second->Public()}).VerifySignature(base::Context::Background(), jws);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("invalid public key type provided: "));
}

TEST(ValidateURLTest, Messages) {
  const std::string insecure_hint =
      "should start with \"https://\" (or \"http://\" because you have configured \"allow "
      "insecure http requests\")";
  struct Case {
    std::string url;
    bool allow_insecure;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"https://idp.test/keys", false, ""},
      {"http://idp.test/keys", true, ""},
      {"HTTPS://idp.test:8443", false, ""},
      {"http://idp.test/keys", false,
       "parse \"http://idp.test/keys\": should start with \"https://\""},
      {"ftp://idp.test/keys", true, "parse \"ftp://idp.test/keys\": " + insecure_hint},
      {"https:///keys", false, "parse \"https:///keys\": should contain a host"},
      {"https://user:s3cret@idp.test/keys", false,
       "parse \"https://user:***@idp.test/keys\": should not contain user info"},
      {"https://user@idp.test/keys", false,
       "parse \"https://user@idp.test/keys\": should not contain user info"},
      {"https:opaque", false, "parse \"https:opaque\": should contain a host"},
      {"idp.test/keys", false, "parse \"idp.test/keys\": missing protocol scheme"},
      {"https://idp.test/a b", false, "parse \"https://idp.test/a b\": invalid character in URL"},
  };
  for (const Case& c : cases) {
    auto ok = base::ValidateURL(c.url, c.allow_insecure);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.url << ": " << ok.error().message();
    } else {
      ASSERT_FALSE(ok) << c.url;
      EXPECT_EQ(ok.error().message(), c.error);
    }
  }
  EXPECT_EQ(base::RedactURL("https://u:p@w@h/x?y=@"), "https://u:***@h/x?y=@");
}

}  // namespace
}  // namespace morwick::auth
