// Path routing for the HTTP servers.
#pragma once

#include <map>
#include <string>

#include "runtime/http.h"

namespace morwick::runtime {

// A handler that passes each request to the route whose path equals the request's
// decoded path exactly, whatever the method; any other path answers 404 with
// "404 page not found".
HttpHandler ExactRouter(std::map<std::string, HttpHandler> routes);

}  // namespace morwick::runtime
