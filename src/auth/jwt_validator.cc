#include "auth/jwt_validator.h"

namespace morwick::auth {

base::Status ValidateAny::Validate(const base::Context& ctx, std::string_view token) const {
  if (validators_.empty()) return std::unexpected(base::Error(std::string(kNoValidatorText)));
  base::Status last;
  for (const auto& validator : validators_) {
    last = validator->Validate(ctx, token);
    if (last) return last;
  }
  return last;
}

}  // namespace morwick::auth
