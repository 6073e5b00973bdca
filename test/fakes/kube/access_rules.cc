/*
 * Decides whether an impersonated user may make a request by looking for one rule that covers it.
 * CheckAccess tries the rules in order and stops at the first that allows the request, so rules
 * can only grant: none can take away what another gives. The user must fit the rule's pattern, the
 * group must be equal, and resource and verb must stand in the rule's lists as exact text. When no
 * rule fits, the result is the text of the refusal.
 */
#include "fakes/kube/access_rules.h"

#include <algorithm>

#include "base/format.h"

namespace morwick::fakes::kube {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A "*" in the pattern matches any text without a colon (one segment of a user name).
bool UserMatches(const std::string& pattern, const std::string& user) {
  // Only the first "*" is special; a second one would stay in the suffix and be compared as plain
  // text.
  const size_t star = pattern.find('*');
  if (star == std::string::npos) return pattern == user;
  const std::string prefix = pattern.substr(0, star);
  const std::string suffix = pattern.substr(star + 1);
  // The length test stops prefix and suffix from sharing characters: "ab*ba" must not match "aba",
  // and the subtraction for the middle would wrap below zero.
  if (user.size() < prefix.size() + suffix.size() || !user.starts_with(prefix) ||
      !user.ends_with(suffix)) {
    return false;
  }
  // For "system:serviceaccount:dev:talvex-connection" the default pattern leaves "dev". With
  // "dev:x" in its place the colon makes the match fail. An empty middle matches.
  const std::string middle =
      user.substr(prefix.size(), user.size() - prefix.size() - suffix.size());
  return middle.find(':') == std::string::npos;
}

}  // namespace

std::vector<AccessRule> DefaultAccessRules() {
  const std::string user = "system:serviceaccount:*:talvex-connection";
  return {
      {user, "morwick.io", {"talvexconnections"}, {"get", "list", "watch"}, {}},
      {user, "morwick.io", {"talvexconnections/status"}, {"get", "patch", "update"}, {}},
      {user, "", {"namespaces"}, {"get", "list", "watch"}, {}},
      {user, "", {"secrets"}, {"get"}, {}},
      {user, "", {"serviceaccounts/token"}, {"create"}, {}},
  };
}

std::optional<std::string> CheckAccess(const std::vector<AccessRule>& rules,
                                       const std::string& user, const std::string& verb,
                                       const morwick::kube::Resource& resource,
                                       const std::string& subresource, const std::string& ns,
                                       const std::string& name) {
  // A grant on a resource doesn't reach its subresources: "serviceaccounts/token" has to be listed
  // by itself.
  const std::string target =
      subresource.empty() ? resource.plural : resource.plural + "/" + subresource;
  for (const AccessRule& rule : rules) {
    // A rule that names namespaces never covers a request at the cluster scope, where `ns` is
    // empty.
    if (UserMatches(rule.user, user) && rule.group == resource.group &&
        Contains(rule.resources, target) && Contains(rule.verbs, verb) &&
        (rule.namespaces.empty() || (!ns.empty() && Contains(rule.namespaces, ns)))) {
      return std::nullopt;
    }
  }
  std::string subject = resource.String();
  if (!name.empty()) subject += base::Sprintf(" %q", name);
  const std::string scope =
      ns.empty() ? "at the cluster scope" : base::Sprintf("in the namespace %q", ns);
  return base::Sprintf("%s is forbidden: User %q cannot %s resource %q in API group %q %s", subject,
                       user, verb, target, resource.group, scope);
}

}  // namespace morwick::fakes::kube
