// What an impersonated user may do on the API-server emulator: a small table in the
// manner of RBAC rules. The emulator's own token acts as a cluster administrator that
// may impersonate anyone; requests that impersonate a user are checked against the
// table, and everything it does not allow is forbidden.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kube/resource.h"

namespace morwick::fakes::kube {

// `verbs` on `resources` ("secrets", "serviceaccounts/token") of API `group`, in
// `namespaces` (empty: every namespace and the cluster scope).
struct AccessRule {
  std::string user;  // a user name; one "*" matches a segment without a colon
  std::string group;
  std::vector<std::string> resources;
  std::vector<std::string> verbs;
  std::vector<std::string> namespaces;
};

// What deploy/kubernetes grants the connection service account
// (system:serviceaccount:<any namespace>:talvex-connection).
std::vector<AccessRule> DefaultAccessRules();

// The Forbidden message for a request of `user` that no rule allows, or nullopt when
// one does. `verb` is get, list, watch, create, update, patch or delete.
std::optional<std::string> CheckAccess(const std::vector<AccessRule>& rules,
                                       const std::string& user, const std::string& verb,
                                       const morwick::kube::Resource& resource,
                                       const std::string& subresource, const std::string& ns,
                                       const std::string& name);

}  // namespace morwick::fakes::kube
