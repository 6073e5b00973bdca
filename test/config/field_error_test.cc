/*
 * Pins down the exact text of field errors, since users see it as written. The first test builds
 * one error of each tested kind and compares its printed form, then checks how paths are joined;
 * the second covers how a list of errors becomes one status.
 */
#include "config/field_error.h"

#include <gtest/gtest.h>

namespace morwick::config {
namespace {

TEST(FieldErrorTest, Printing) {
  struct Case {
    FieldError error;
    std::string want;
  };
  // Strings are printed with JSON escapes, and an empty detail drops the trailing colon. In
  // TooMany the limit decides between "item" and "items", not the count: 2 found with a limit of 1
  // gives "1 item".
  for (const Case& c : {
           Case{Required("a.b", "must x"), "a.b: Required value: must x"},
           Case{Required("a", ""), "a: Required value"},
           Case{Forbidden("..server", "no"), "..server: Forbidden: no"},
           Case{Invalid("p", BadValue::Text("say \"hi\"\n"), "d"),
                "p: Invalid value: \"say \\\"hi\\\"\\n\": d"},
           Case{Invalid("p", BadValue::Named("<a&b>\x01"), "d"),
                "p: Invalid value: \"\\u003ca\\u0026b\\u003e\\u0001\": d"},
           Case{Invalid("p", BadValue::List({"a", "b"}), "d"),
                "p: Invalid value: [\"a\",\"b\"]: d"},
           Case{Invalid("p", BadValue::Int(-3), ""), "p: Invalid value: -3"},
           Case{Invalid("p", BadValue::Omitted(), "d"), "p: Invalid value: d"},
           Case{Duplicate("policies[1].name", BadValue::Text("web")),
                "policies[1].name: Duplicate value: \"web\""},
           Case{NotSupported("s", BadValue::Int(1), {"256", "384"}),
                "s: Unsupported value: 1: supported values: \"256\", \"384\""},
           Case{TooMany("l", 3, 2), "l: Too many: 3: must have at most 2 items"},
           Case{TooMany("l", 2, 1), "l: Too many: 2: must have at most 1 item"},
       }) {
    EXPECT_EQ(c.error.Error(), c.want);
  }
  // The parent is joined with a dot as it stands, so the root "." yields two dots.
  EXPECT_EQ(Child(".", "controller"), "..controller");
  EXPECT_EQ(Child(Index("policies", 0), "name"), "policies[0].name");
}

TEST(FieldErrorTest, Aggregation) {
  EXPECT_TRUE(ToAggregate({}));
  EXPECT_EQ(ToAggregate({Required("a", "x")}).error().message(), "a: Required value: x");
  EXPECT_EQ(ToAggregate({Required("a", "x"), Required("a", "x")}).error().message(),
            "a: Required value: x");
  // Duplicates collapse to their first occurrence and the order is kept, not sorted. Brackets
  // appear only when more than one distinct error remains.
  EXPECT_EQ(
      ToAggregate({Required("b", ""), Required("a", "x"), Required("b", "")}).error().message(),
      "[b: Required value, a: Required value: x]");
}

}  // namespace
}  // namespace morwick::config
