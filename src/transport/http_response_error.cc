/*
 * Builds the typed errors for bad HTTP answers. Each keeps its causes wrapped next to the readable
 * text, so callers can test for the kind or for an underlying error.
 */
#include "transport/http_response_error.h"

#include "base/format.h"

namespace morwick::transport {

base::Error NewHttpResponseError(int status_code, const base::Error& cause) {
  return base::Error::WithKind(base::Sprintf("http %d: %s", status_code, cause.message()),
                               HttpResponseError{status_code}, {cause});
}

base::Error NewParsingError(const base::Error& parse_error, const base::Error& response_error) {
  return base::Error::WithKind(base::Sprintf("failed to parse response: %s (%s)",
                                             parse_error.message(), response_error.message()),
                               ParsingError{}, {parse_error, response_error});
}

}  // namespace morwick::transport
