// The context of kube tests whose calls are never cancelled.
#pragma once

#include "base/context.h"

namespace morwick::kube {

inline const base::Context kBg = base::Context::Background();

}  // namespace morwick::kube
