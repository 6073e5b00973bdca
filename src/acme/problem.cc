/*
 * Builds ACME refusals as errors that carry a Problem kind and turns errors into problem
 * documents. The constructors put the detail in the error's message and the type and status in its
 * kind. ProblemResponse reads both back, and an error without that kind becomes a generic 500.
 */
#include "acme/problem.h"

#include <nlohmann/json.hpp>

namespace morwick::acme {

base::Error NewProblem(std::string_view type, int status, std::string detail) {
  return base::Error::WithKind(std::move(detail), Problem{std::string(type), status});
}

base::Error Malformed(std::string detail) {
  return NewProblem(problems::kMalformed, 400, std::move(detail));
}

base::Error Unauthorized(std::string detail) {
  return NewProblem(problems::kUnauthorized, 403, std::move(detail));
}

base::Error AccountNotValid(std::string_view status) {
  return NewProblem(problems::kUnauthorized, 401, "the account is " + std::string(status));
}

Problem ProblemOf(const base::Error& err) {
  // As also finds a Problem on a wrapped cause, so added context keeps the type and status.
  if (const Problem* problem = err.As<Problem>()) return *problem;
  return Problem{problems::kServerInternal, 500};
}

std::string ProblemJSON(const Problem& problem, std::string_view detail) {
  nlohmann::ordered_json document = {{"type", kProblemTypePrefix + problem.type},
                                     {"detail", std::string(detail)},
                                     {"status", problem.status}};
  // Invalid UTF-8 in the detail is replaced, because the default handler would throw.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

runtime::HttpResponse ProblemResponse(const base::Error& err) {
  const Problem problem = ProblemOf(err);
  // The kind may sit on a wrapped cause; its own message is the detail then.
  std::string detail = "internal error";
  // Without a Problem the message stays out of the response.
  if (err.As<Problem>() != nullptr) detail = err.message();
  runtime::HttpResponse response;
  response.status = problem.status;
  response.headers.Set("Content-Type", "application/problem+json");
  response.body = ProblemJSON(problem, detail);
  return response;
}

}  // namespace morwick::acme
