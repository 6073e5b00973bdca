/*
 * Looks up the request's path in a fixed map.
 */
#include "runtime/router.h"

#include <memory>
#include <utility>

namespace morwick::runtime {

HttpHandler ExactRouter(std::map<std::string, HttpHandler> routes) {
  // Copies of the handler share this one table, and being const it can be read concurrently
  // without a lock.
  auto table = std::make_shared<const std::map<std::string, HttpHandler>>(std::move(routes));
  return [table](const HttpRequest& request) {
    auto it = table->find(request.path);
    if (it == table->end()) return TextError(404, "404 page not found");
    return it->second(request);
  };
}

}  // namespace morwick::runtime
