// JSON answers and path routing shared by the REST servers.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/http.h"

namespace morwick::api::rest {

// A response of `status` whose body is `body` as JSON followed by a line break.
runtime::HttpResponse JSONResponse(int status, const nlohmann::json& body);

// {"message": text} with `status`: the answer of the router and the body decoder.
runtime::HttpResponse MessageResponse(int status, std::string_view text);

struct Route {
  std::string method;
  runtime::HttpHandler handler;
};

// Sends each request to the route of its exact path; a path without a route answers
// 404 {"message": "Not Found"}, another method than the route's 405
// {"message": "Method Not Allowed"} with an Allow header.
runtime::HttpHandler JSONRouter(std::map<std::string, Route> routes);

}  // namespace morwick::api::rest
