// RFC 8555 problem documents (RFC 7807, application/problem+json): every refusal of
// the ACME server is one, with its urn:ietf:params:acme:error: type.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "runtime/http.h"

namespace morwick::acme {

// The kind carried by an error that the server answers as a problem document; the
// error's message is the document's "detail".
struct Problem {
  std::string type;  // the short name, such as "badNonce"
  int status = 400;
};

// The short names of RFC 8555 section 6.7 that this server uses.
namespace problems {
inline constexpr char kAccountDoesNotExist[] = "accountDoesNotExist";
inline constexpr char kAlreadyRevoked[] = "alreadyRevoked";
inline constexpr char kBadCSR[] = "badCSR";
inline constexpr char kBadNonce[] = "badNonce";
inline constexpr char kBadPublicKey[] = "badPublicKey";
inline constexpr char kBadRevocationReason[] = "badRevocationReason";
inline constexpr char kBadSignatureAlgorithm[] = "badSignatureAlgorithm";
inline constexpr char kConnection[] = "connection";
inline constexpr char kDNS[] = "dns";
inline constexpr char kExternalAccountRequired[] = "externalAccountRequired";
inline constexpr char kIncorrectResponse[] = "incorrectResponse";
inline constexpr char kMalformed[] = "malformed";
inline constexpr char kOrderNotReady[] = "orderNotReady";
inline constexpr char kRateLimited[] = "rateLimited";
inline constexpr char kRejectedIdentifier[] = "rejectedIdentifier";
inline constexpr char kServerInternal[] = "serverInternal";
inline constexpr char kTLS[] = "tls";
inline constexpr char kUnauthorized[] = "unauthorized";
inline constexpr char kUnsupportedIdentifier[] = "unsupportedIdentifier";
}  // namespace problems

inline constexpr char kProblemTypePrefix[] = "urn:ietf:params:acme:error:";

// An error of kind Problem.
base::Error NewProblem(std::string_view type, int status, std::string detail);
// Shorthands for the common statuses.
base::Error Malformed(std::string detail);
base::Error Unauthorized(std::string detail);
// The refusal of a request by an account that is no longer valid (deactivated or
// revoked): unauthorized with the status 401 (RFC 8555 section 7.3.6).
base::Error AccountNotValid(std::string_view status);

// The problem of `err`: its Problem kind, or serverInternal (500) with a detail that
// says nothing of the cause (which the caller logs).
Problem ProblemOf(const base::Error& err);

// The problem document's JSON text: {"type": ..., "detail": ..., "status": ...}.
std::string ProblemJSON(const Problem& problem, std::string_view detail);

// The response for `err`: the status and the problem document with the content type
// application/problem+json; a server-internal error's detail is generic.
runtime::HttpResponse ProblemResponse(const base::Error& err);

}  // namespace morwick::acme
