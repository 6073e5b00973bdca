/*
 * Builds the connection errors: each function formats a message and attaches a typed kind to it,
 * and the permanent and pending ones also wrap their cause.
 */
#include "connection/connection_errors.h"

#include "base/format.h"

namespace morwick::connection {

base::Error NewPermanentError(const base::Error& err) {
  return base::Error::WithKind(base::Sprintf("connection has failed permanently: %s", err),
                               PermanentError{}, {err});
}

base::Error NewPendingError(std::string phase, const base::Error& err) {
  // The text must be built first, because phase is moved into the kind afterwards.
  std::string text = base::Sprintf("connection is not ready yet (%s): %s", phase, err);
  return base::Error::WithKind(std::move(text), PendingError{std::move(phase)}, {err});
}

base::Error NewCrossNamespaceNotAllowedError(CrossNamespaceNotAllowedError fields) {
  std::string messages;
  // A single message stands bare, two give "[a; b]", and an empty list gives "[]".
  if (fields.err_messages.size() == 1) {
    messages = fields.err_messages[0];
  } else {
    for (const std::string& m : fields.err_messages) messages += (messages.empty() ? "" : "; ") + m;
    messages = "[" + messages + "]";
  }
  std::string text = base::Sprintf(
      "cross-namespace reference from namespace %q to TalvexConnection %q in namespace %q is not "
      "allowed: %s",
      fields.requestor_namespace, fields.name, fields.namespace_, messages);
  return base::Error::WithKind(std::move(text), std::move(fields));
}

}  // namespace morwick::connection
