/*
 * Wipes the texts of a secret on destruction, and hands a step its input as a plain list once the
 * count matches what the step expects.
 */
#include "connection/secret.h"

#include "base/format.h"
#include "base/secret.h"

namespace morwick::connection {

Secret::~Secret() {
  for (std::string& value : values) base::CleanseString(value);
}

base::Result<std::vector<std::string>> ReadMulti(const std::optional<Secret>& secret, size_t n) {
  const size_t provided = secret ? secret->values.size() : 0;
  if (provided != n) {
    return std::unexpected(base::Error::WithKind(
        base::Sprintf("expected %d secret input values, got %d input values instead", n, provided),
        InputCardinalityMismatchError{n, provided}));
  }
  // An absent secret gets here only when n is 0; without this return the dereference below would
  // be undefined.
  if (!secret) return std::vector<std::string>{};
  return secret->values;
}

}  // namespace morwick::connection
