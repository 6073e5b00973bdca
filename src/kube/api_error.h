// Failures reported by the API server as a Status object with an HTTP code.
#pragma once

#include <string>

#include "base/error.h"
#include "kube/transport.h"

namespace morwick::kube {

// The kind carried by errors of answers other than 2xx.
struct StatusError {
  int code = 0;        // the HTTP status, such as 404, 409, 410
  std::string reason;  // the Status reason, such as "NotFound", "Conflict", "Expired"
};

// An error for a non-2xx response: the Status message when the body is a
// Status object, otherwise "the server responded with status %d".
base::Error NewStatusError(const HttpResponse& response);

int StatusCode(const base::Error& err);  // 0 when not a StatusError
inline bool IsNotFound(const base::Error& err) { return StatusCode(err) == 404; }
inline bool IsAlreadyExists(const base::Error& err) {
  return StatusCode(err) == 409 && err.As<StatusError>()->reason == "AlreadyExists";
}
inline bool IsConflict(const base::Error& err) { return StatusCode(err) == 409; }
// A watch or list whose resource version is too old ("410 Gone", reason "Expired").
inline bool IsGone(const base::Error& err) { return StatusCode(err) == 410; }

}  // namespace morwick::kube
