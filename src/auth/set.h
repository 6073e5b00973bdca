// A set of strings that can also mean "every string".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>

namespace morwick::auth {

// Starts as the set of every string. Lists of allowed policies narrow it with
// Filter: an absent list leaves it whole, a present list (even an empty one)
// narrows it to exactly its members.
// Thread safety: Add and Filter require external synchronisation; once built,
// concurrent Has calls are safe.
class Set {
 public:
  // The set of every string.
  static Set All() { return Set(true); }
  // The set of exactly `values`.
  static Set Of(std::initializer_list<std::string_view> values);

  bool Has(std::string_view value) const;
  void Add(std::string_view value);
  template <class... S>
  void Add(const S&... values) {
    (Add(std::string_view(values)), ...);
  }
  // Narrows this set to its intersection with `other`.
  void Filter(const Set& other);

  bool all() const { return all_; }
  const std::unordered_set<std::string>& values() const { return values_; }

 private:
  explicit Set(bool all) : all_(all) {}

  bool all_ = false;
  std::unordered_set<std::string> values_;
};

}  // namespace morwick::auth
