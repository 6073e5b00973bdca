// The values that secret-source steps produce and hand to each other: an ordered list
// of texts, optionally with an expiry and metadata (only the last step's count).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace morwick::connection {

// Thread safety: plain value. The texts are cleansed when the value is destroyed.
struct Secret {
  std::vector<std::string> values;
  // Set by steps that obtain a token with a known lifetime (ExpiringSecret).
  std::optional<base::TimePoint> valid_until;
  // Set by steps that report more about the token (MetadataSecret).
  std::optional<std::map<std::string, std::string>> metadata;

  Secret() = default;
  explicit Secret(std::vector<std::string> v) : values(std::move(v)) {}
  Secret(const Secret&) = default;
  Secret(Secret&&) = default;
  Secret& operator=(const Secret&) = default;
  Secret& operator=(Secret&&) = default;
  ~Secret();
};

// The kind of the error of ReadMulti; recognisable through any wrapping.
struct InputCardinalityMismatchError {
  size_t expected_cardinality = 0;
  size_t provided_cardinality = 0;
};

// The values of `secret` (none when absent) when there are exactly `n` of them.
// Error: "expected %d secret input values, got %d input values instead" of kind
// InputCardinalityMismatchError.
base::Result<std::vector<std::string>> ReadMulti(const std::optional<Secret>& secret, size_t n);

}  // namespace morwick::connection
