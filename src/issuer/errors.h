// The error kinds of the issuer. Entry points map them to HTTP statuses, gRPC
// codes or Kubernetes conditions; any other issuer error is an internal failure.
#pragma once

#include <string>

#include "base/error.h"

namespace morwick::issuer {

// Kinds carried by base::Error; the error text is the message.
struct Unauthenticated {};
struct PermissionDenied {};
struct BadRequest {};

base::Error NewUnauthenticated(std::string message);
base::Error NewPermissionDenied(std::string message);
base::Error NewBadRequest(std::string message);

// gRPC status codes used by the issuer's mapping.
enum class GRPCCode : int {
  kInvalidArgument = 3,
  kPermissionDenied = 7,
  kInternal = 13,
  kUnauthenticated = 16,
};

struct GRPCStatus {
  GRPCCode code;
  std::string message;
};

// BadRequest gives InvalidArgument, Unauthenticated gives Unauthenticated,
// PermissionDenied gives PermissionDenied, anything else Internal; the message
// is the error text. Only errors that are themselves of these kinds count: a
// wrapped one is "anything else".
GRPCStatus GRPCError(const base::Error& err);

}  // namespace morwick::issuer
