/*
 * Turns an HTTP answer into an error whose kind carries the status code and reason, and reads that
 * code back from an error.
 */
#include "kube/api_error.h"

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace morwick::kube {

base::Error NewStatusError(const HttpResponse& response) {
  StatusError kind{response.status, ""};
  std::string message;
  // With exceptions off, a body that is not JSON gives a discarded value, which is not an object
  // and so leads to the default message.
  const nlohmann::json status = nlohmann::json::parse(response.body, nullptr, false);
  if (status.is_object()) {
    if (auto it = status.find("message"); it != status.end() && it->is_string()) message = *it;
    if (auto it = status.find("reason"); it != status.end() && it->is_string()) kind.reason = *it;
  }
  if (message.empty())
    message = base::Sprintf("the server responded with status %d", response.status);
  return base::Error::WithKind(std::move(message), std::move(kind));
}

int StatusCode(const base::Error& err) {
  const StatusError* kind = err.As<StatusError>();
  return kind == nullptr ? 0 : kind->code;
}

}  // namespace morwick::kube
