/*
 * Edits a request's status conditions in memory only; callers must write the object back
 * themselves. Each setter scans for the type and appends only when the scan finds nothing, so it
 * never adds a second entry of a type.
 */
#include "controller/conditions.h"

#include "kube/json_fields.h"

namespace morwick::controller {

// The result points into the caller's vector, so appending a condition afterwards may leave it
// dangling.
const kube::Condition* FindCondition(const std::vector<kube::Condition>& conditions,
                                     const std::string& type) {
  for (const kube::Condition& c : conditions) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

void SetCondition(std::vector<kube::Condition>& conditions, const std::string& type,
                  const std::string& status, const std::string& reason, const std::string& message,
                  base::TimePoint now) {
  for (kube::Condition& c : conditions) {
    if (c.type != type) continue;
    // Compared before the next line overwrites the status: False to True moves the time, False to
    // False keeps it.
    if (c.status != status) c.last_transition_time = kube::FormatTime(now);
    c.status = status;
    c.reason = reason;
    c.message = message;
    return;
  }
  kube::Condition c;
  c.type = type;
  c.status = status;
  c.reason = reason;
  c.message = message;
  c.last_transition_time = kube::FormatTime(now);
  conditions.push_back(std::move(c));
}

bool SetFailedCondition(std::vector<kube::Condition>& conditions, const std::string& reason,
                        const std::string& message, base::TimePoint now) {
  const std::string time = kube::FormatTime(now);
  for (kube::Condition& c : conditions) {
    if (c.type != "Failed") continue;
    if (c.status == "True" && c.reason == reason && c.message == message) return false;
    // A Failed condition already "True" with a new message moves only its update time.
    if (c.status != "True") c.last_transition_time = time;
    c.status = "True";
    c.reason = reason;
    c.message = message;
    c.last_update_time = time;
    return true;
  }
  kube::Condition c;
  c.type = "Failed";
  c.status = "True";
  c.reason = reason;
  c.message = message;
  c.last_update_time = time;
  c.last_transition_time = time;
  conditions.push_back(std::move(c));
  return true;
}

}  // namespace morwick::controller
