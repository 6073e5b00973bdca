// The typed errors of answers from the maker's services.
#pragma once

#include "base/error.h"

namespace morwick::transport {

// The kind of an error for an answer with an unexpected status or body. Two are equal
// when their status codes are, so a caller tests for one status code with
// `err.As<HttpResponseError>()` and `==`.
struct HttpResponseError {
  int status_code = 0;
  friend bool operator==(const HttpResponseError& a, const HttpResponseError& b) {
    return a.status_code == b.status_code;
  }
};

// "http <status>: <cause>", of kind HttpResponseError, wrapping `cause`.
base::Error NewHttpResponseError(int status_code, const base::Error& cause);

// The kind of an error for a success answer whose body could not be decoded.
struct ParsingError {};

// "failed to parse response: <parse error> (<response error>)", of kind ParsingError,
// wrapping both errors.
base::Error NewParsingError(const base::Error& parse_error, const base::Error& response_error);

}  // namespace morwick::transport
