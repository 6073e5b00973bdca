/*
 * Builds the JSON answers of the REST servers and picks a handler by path, then by method. The
 * router's own refusals go through MessageResponse and so share the JSON form of the other
 * answers.
 */
#include "api/rest_router.h"

#include <utility>

namespace morwick::api::rest {

runtime::HttpResponse JSONResponse(int status, const nlohmann::json& body) {
  runtime::HttpResponse response;
  response.status = status;
  response.headers.Set("Content-Type", "application/json");
  // Texts from clients may hold invalid UTF-8; replace rather than fail.
  response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return response;
}

runtime::HttpResponse MessageResponse(int status, std::string_view text) {
  return JSONResponse(status, {{"message", text}});
}

runtime::HttpHandler JSONRouter(std::map<std::string, Route> routes) {
  return [routes = std::move(routes)](const runtime::HttpRequest& request) {
    // The whole path must match, so a trailing slash already gives 404. The captured map is const
    // here, which lets concurrent requests search it without a lock.
    auto it = routes.find(request.path);
    if (it == routes.end()) return MessageResponse(404, "Not Found");
    if (request.method != it->second.method) {
      runtime::HttpResponse response = MessageResponse(405, "Method Not Allowed");
      response.headers.Set("Allow", it->second.method);
      return response;
    }
    return it->second.handler(request);
  };
}

}  // namespace morwick::api::rest
