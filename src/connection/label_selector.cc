/*
 * Turns a connection object's label selector into a list of requirements, tests one requirement
 * against a set of labels, and prints it as text. SelectorRequirements rejects the whole selector
 * at the first bad expression, so Matches and String report no errors of their own. Each
 * requirement is judged alone; for the selector as a whole to hold, the caller must see every
 * element of the list match.
 */
#include "connection/label_selector.h"

#include <algorithm>

#include "base/format.h"

namespace morwick::connection {
namespace {

std::string JoinValues(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += (out.empty() ? "" : ",") + v;
  return out;
}

}  // namespace

bool LabelRequirement::Matches(const std::map<std::string, std::string>& labels) const {
  const auto it = labels.find(key);
  const bool has = it != labels.end();
  const auto listed = [&] {
    return has && std::find(values.begin(), values.end(), it->second) != values.end();
  };
  switch (op) {
    case Op::kEquals:
    case Op::kIn:
      // Equality is membership in a one-value list, so it shares the test of In.
      return listed();
    case Op::kNotIn:
      // A missing label also satisfies NotIn: "env notin (prod)" matches labels that have no env
      // at all.
      return !listed();
    case Op::kExists:
      return has;
    case Op::kDoesNotExist:
      return !has;
  }
  return false;
}

std::string LabelRequirement::String() const {
  switch (op) {
    case Op::kEquals:
      // The guard covers a requirement built by hand without values, where values[0] would be
      // undefined; it prints "key=".
      return key + "=" + (values.empty() ? "" : values[0]);
    case Op::kIn:
      return key + " in (" + JoinValues(values) + ")";
    case Op::kNotIn:
      return key + " notin (" + JoinValues(values) + ")";
    case Op::kExists:
      return key;
    case Op::kDoesNotExist:
      return "!" + key;
  }
  return key;
}

base::Result<std::vector<LabelRequirement>> SelectorRequirements(const LabelSelector& selector) {
  std::vector<LabelRequirement> out;
  for (const auto& [key, value] : selector.match_labels) {
    out.push_back({key, LabelRequirement::Op::kEquals, {value}});
  }
  for (const LabelSelectorRequirement& expression : selector.match_expressions) {
    // kEquals is only a placeholder here: each accepted operator overwrites it, and any other
    // spelling, "in" included, returns an error.
    LabelRequirement r{expression.key, LabelRequirement::Op::kEquals, expression.values};
    if (expression.op == "In") {
      r.op = LabelRequirement::Op::kIn;
    } else if (expression.op == "NotIn") {
      r.op = LabelRequirement::Op::kNotIn;
    } else if (expression.op == "Exists") {
      r.op = LabelRequirement::Op::kExists;
    } else if (expression.op == "DoesNotExist") {
      r.op = LabelRequirement::Op::kDoesNotExist;
    } else {
      return base::Fail("%q is not a valid label selector operator", expression.op);
    }
    const bool set_op = r.op == LabelRequirement::Op::kIn || r.op == LabelRequirement::Op::kNotIn;
    // With no values In would match nothing and NotIn everything, so both are refused.
    if (set_op && r.values.empty()) {
      return base::Fail(
          "values: Invalid value: %v: for 'in', 'notin' operators, values set can't be empty",
          r.values);
    }
    if (!set_op && !r.values.empty()) {
      return base::Fail(
          "values: Invalid value: %v: values set must be empty for exists and does not exist",
          r.values);
    }
    // Sorting makes the text independent of the written order: values b, a print as "key in
    // (a,b)".
    std::sort(r.values.begin(), r.values.end());
    out.push_back(std::move(r));
  }
  // Stable, so for one key the matchLabels equality stays ahead of the expressions, and those keep
  // their written order. Repeated keys are not merged.
  std::stable_sort(
      out.begin(), out.end(),
      [](const LabelRequirement& a, const LabelRequirement& b) { return a.key < b.key; });
  return out;
}

}  // namespace morwick::connection
