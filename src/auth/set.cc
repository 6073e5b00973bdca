/*
 * Implements a string set whose all_ flag, while set, overrides the stored values.
 */
#include "auth/set.h"

namespace morwick::auth {

Set Set::Of(std::initializer_list<std::string_view> values) {
  Set s(false);
  for (std::string_view v : values) s.Add(v);
  return s;
}

bool Set::Has(std::string_view value) const { return all_ || values_.contains(std::string(value)); }

void Set::Add(std::string_view value) { values_.emplace(value); }

void Set::Filter(const Set& other) {
  if (other.all_) return;
  // Every string narrowed by a list is that list, so an empty `other` leaves a set that has
  // nothing.
  if (all_) {
    all_ = false;
    values_ = other.values_;
    return;
  }
  std::erase_if(values_, [&](const std::string& v) { return !other.values_.contains(v); });
}

}  // namespace morwick::auth
