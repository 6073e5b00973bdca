// The platform's result codes: every operation answers one, 1 being success.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace morwick::orb {

// A platform result other than 1 (success): "result %d: %s, %s" with the code's name
// and description, or "unknown error code: %d".
struct ORBResultError {
  int64_t code = 0;
  std::string String() const;
};
base::Error NewORBResultError(int64_t code);

}  // namespace morwick::orb
