// The API resources the client knows how to address.
#pragma once

#include <string>

namespace morwick::kube {

// Where a kind of object lives in the API.
struct Resource {
  std::string group;    // empty for the core group
  std::string version;  // "v1"
  std::string plural;   // "certificaterequests"
  std::string kind;     // "CertificateRequest"
  bool namespaced = true;

  // "cert-manager.io/v1", or "v1" for the core group.
  std::string ApiVersion() const { return group.empty() ? version : group + "/" + version; }
  // The collection path for `ns` (all namespaces when empty or not namespaced).
  std::string CollectionPath(const std::string& ns) const;
  // "certificaterequests.cert-manager.io", for logs and metrics.
  std::string String() const { return group.empty() ? plural : plural + "." + group; }
};

inline std::string Resource::CollectionPath(const std::string& ns) const {
  std::string path = group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
  if (namespaced && !ns.empty()) path += "/namespaces/" + ns;
  return path + "/" + plural;
}

const Resource& CertificateRequestResource();         // cert-manager.io/v1
const Resource& CertificateSigningRequestResource();  // certificates.k8s.io/v1, cluster-scoped
const Resource& LeaseResource();                      // coordination.k8s.io/v1
const Resource& EventResource();                      // core v1
const Resource& SecretResource();                     // core v1
const Resource& ServiceAccountResource();             // core v1, subresource "token"
const Resource& NamespaceResource();                  // core v1, cluster-scoped

}  // namespace morwick::kube
