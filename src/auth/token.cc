/*
 * Builds the identity text of each kind of verified caller from the values its token object holds.
 */
#include "auth/token.h"

#include <string_view>

namespace morwick::auth {
namespace {

// The text of a string claim, or "unknown" when it is missing, empty or not a string.
std::string StringClaimOrUnknown(const std::map<std::string, nlohmann::json>& claims,
                                 const std::string& name) {
  auto it = claims.find(name);
  // The type check has to precede get_ref, which throws when the value is not a string.
  if (it == claims.end() || !it->second.is_string()) return "unknown";
  const std::string& text = it->second.get_ref<const std::string&>();
  return text.empty() ? "unknown" : text;
}

}  // namespace

std::string JWTParsedToken::Identity() const {
  return "jwt://issuer/{" + StringClaimOrUnknown(claims_, "iss") + "}/subject/{" +
         StringClaimOrUnknown(claims_, "sub") + "}";
}

std::string AwsParsedToken::Identity() const {
  return "aws://account/" + account_id + "/region/" + region + "/instanceId/" + instance_id;
}

std::string AzureParsedToken::Identity() const {
  return "azure://subscriptions/" + subscription_id + "/objectId/" + object_id;
}

std::string GoogleParsedToken::Identity() const {
  return "google://projects/" + project_id + "/zones/" + zone + "/instances/" + instance_id;
}

}  // namespace morwick::auth
