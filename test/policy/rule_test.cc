/*
 * Checks how one policy property is applied to the values requested for a field. The first table
 * runs Rule::Evaluate over the property types and compares either the resulting values or the full
 * error text. The second covers the matching of a single value through IsAllowed, and the last
 * test covers ToLower on ASCII, accented and malformed text. Properties come from Prop(), whose
 * last two arguments are the minimum and maximum count.
 */
#include "policy/rule.h"

#include <gtest/gtest.h>

#include "policy/property.h"

namespace morwick::policy {
namespace {

TEST(RuleTest, EvaluationTable) {
  // Evaluate has three outcomes: an error, a list of values, or success with nothing, as for
  // IGNORED, an unknown type or an empty FORBIDDEN field. A request for "A" against the allowed
  // "a" passes and keeps its own spelling. For "a", "b", "c" with just "a" allowed, the error
  // names "b", the first value refused.
  struct Case {
    std::string name;
    config::Property property;
    Values requested;
    bool locked_allowed;
    std::optional<Values> want;  // nullopt: "nothing"
    std::string error;
  } cases[] = {
      {"locked gives defaults", Prop("LOCKED", {}, {"GB"}), {"US", "FR"}, true, Values{"GB"}, ""},
      {"locked refused",
       Prop("LOCKED", {}, {"x"}),
       {},
       false,
       std::nullopt,
       "Unsupported policy configuration: LOCKED value specified for L"},
      {"optional defaults", Prop("OPTIONAL", {}, {"Org"}, 0, 2), {}, true, Values{"Org"}, ""},
      {"optional requested",
       Prop("OPTIONAL", {"a", "b"}, {"Org"}, 0, 2),
       {"A"},
       true,
       Values{"A"},
       ""},
      {"optional refused value",
       Prop("OPTIONAL", {"a"}, {}, 0, 5),
       {"a", "b", "c"},
       true,
       std::nullopt,
       "L is set to b, which is not in list of allowed values"},
      {"optional too many",
       Prop("OPTIONAL", {}, {}, 0, 1),
       {"a", "b"},
       true,
       std::nullopt,
       "found 2 instances of L (expected 0..1)"},
      {"required missing",
       Prop("REQUIRED", {}, {}, 1, 1),
       {},
       true,
       std::nullopt,
       "L was not specified, but policy is set to REQUIRED"},
      {"required too few",
       Prop("REQUIRED", {}, {}, 2, 3),
       {"a"},
       true,
       std::nullopt,
       "found 1 instances of L (expected 2..3)"},
      {"required ok", Prop("REQUIRED", {"a"}, {}, 1, 1), {"a"}, true, Values{"a"}, ""},
      {"forbidden with values",
       Prop("FORBIDDEN"),
       {"a"},
       true,
       std::nullopt,
       "L was specified, but policy is set to FORBIDDEN"},
      {"forbidden empty", Prop("FORBIDDEN"), {}, true, std::nullopt, ""},
      {"ignored", Prop("IGNORED"), {"a"}, true, std::nullopt, ""},
      {"unknown type", Prop("WHATEVER"), {"a"}, true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto got = Rule(c.property).Evaluate("L", c.requested, c.locked_allowed);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      // A refused row has no value, so the checks below must not dereference got.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    // The value inside got is itself optional, so this also tells "nothing" apart from an empty
    // list.
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(RuleTest, AllowedValues) {
  // An entry starting with ^ is an expression, and others must equal the whole value; both ignore
  // case. Without a closing $ an expression matches a prefix, so "^api" takes "apix" while plain
  // "api" refuses "api-west".
  struct Case {
    std::string allowed;
    std::string value;
    bool want;
  } cases[] = {
      {"^svc-[0-9]+$", "SVC-12", true},
      {"^svc-[0-9]+$", "svc-12x", false},
      {"^api", "api-west", true},
      {"^api", "apix", true},
      {"^api", "xapi", false},
      {"api", "api-west", false},
      {"API", "api", true},
      {"example.com", "EXAMPLE.COM", true},
      {"^ÄPFEL$", "äpfel", true},
      {"^[a-z]+\\.test$", "a.test", true},
      {"^[a-z]+\\.test$", "a.test.evil", false},
  };
  for (const Case& c : cases) {
    auto got = Rule(Prop("OPTIONAL", {c.allowed}, {}, 0, 1)).IsAllowed(c.value);
    ASSERT_TRUE(got.has_value()) << c.allowed;
    EXPECT_EQ(*got, c.want) << c.allowed << " / " << c.value;
  }

  // A broken expression fails the check once it is reached.
  Rule broken(Prop("OPTIONAL", {"first", "^(a"}, {}, 0, 1));
  // The entries are tried in order, so a match on "first" returns before the broken second entry
  // matters.
  EXPECT_TRUE(broken.IsAllowed("first").value());
  auto err = broken.IsAllowed("other");
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().message().find("missing )"), std::string::npos) << err.error().message();

  // Invalid UTF-8 in a value is compared, never a crash.
  EXPECT_FALSE(Rule(Prop("OPTIONAL", {"^a.*$"}, {}, 0, 1)).IsAllowed("b\xff\xfe").value());
  EXPECT_TRUE(Rule(Prop("OPTIONAL", {"^a.*$"}, {}, 0, 1)).IsAllowed("a\xff\xfe").value());
}

TEST(ToLowerTest, Unicode) {
  EXPECT_EQ(ToLower("ABC-xyz"), "abc-xyz");
  EXPECT_EQ(ToLower("ÄÖÜ"), "äöü");
  // The literal is split because a \x escape takes in every hex digit that follows, and B is one.
  EXPECT_EQ(ToLower("A\xff"
                    "B"),
            "a\uFFFD"
            "b");
  // A lead byte no UTF-8 sequence uses is not read as the start of a character.
  EXPECT_EQ(ToLower("\xf5\x80\x80"), "\uFFFD\uFFFD\uFFFD");
}

}  // namespace
}  // namespace morwick::policy
