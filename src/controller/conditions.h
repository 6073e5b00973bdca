// Writing status conditions of the request objects.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "kube/objects.h"

namespace morwick::controller {

// The condition of `type`, or nullptr.
const kube::Condition* FindCondition(const std::vector<kube::Condition>& conditions,
                                     const std::string& type);

// cert-manager's rule: overwrite status, reason and message of the condition of
// that type, keeping its transition time when the status is unchanged and
// setting it to `now` otherwise; append a new condition when there is none.
void SetCondition(std::vector<kube::Condition>& conditions, const std::string& type,
                  const std::string& status, const std::string& reason, const std::string& message,
                  base::TimePoint now);

// A CertificateSigningRequest's "Failed" condition (status "True"), kept one per
// type and written in place: reason and message replaced, the update time set
// only when something changed. Returns false when the condition already read so
// (then nothing needs to be written).
bool SetFailedCondition(std::vector<kube::Condition>& conditions, const std::string& reason,
                        const std::string& message, base::TimePoint now);

}  // namespace morwick::controller
