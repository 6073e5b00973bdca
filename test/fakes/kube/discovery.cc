/*
 * Answers which resources the emulator serves and builds the JSON discovery documents that
 * describe them. One static table, returned by All(), feeds both sides: FindResource searches it
 * for an exact group, version and plural, and DiscoveryDocument turns its rows into group and
 * resource lists. A row added to the table therefore shows up in lookup and discovery together.
 * The table is built on first use and is not changed afterwards, so the readers take no lock.
 */
#include "fakes/kube/discovery.h"

namespace morwick::fakes::kube {
namespace {

using morwick::kube::Resource;
using nlohmann::json;

struct Served {
  const Resource* resource;
  std::string singular;
  std::vector<std::string> short_names;
  // Used for discovery only: FindResource compares the plain plural, so "talvexconnections/status"
  // finds nothing there.
  std::vector<std::string> subresources;
};

const Resource& CustomResourceDefinitionResource() {
  // Static, because All() keeps this object's address and FindResource hands it out to callers.
  static const Resource r{"apiextensions.k8s.io", "v1", "customresourcedefinitions",
                          "CustomResourceDefinition", false};
  return r;
}

// The connection objects of the CustomResourceDefinition in deploy/kubernetes: served
// whether or not the definition has been created.
const Resource& TalvexConnectionResource() {
  static const Resource r{"morwick.io", "v1alpha1", "talvexconnections", "TalvexConnection", true};
  return r;
}

const std::vector<Served>& All() {
  static const std::vector<Served> all = {
      {&morwick::kube::CertificateRequestResource(),
       "certificaterequest",
       {"cr", "crs"},
       {"status"}},
      {&morwick::kube::CertificateSigningRequestResource(),
       "certificatesigningrequest",
       {"csr"},
       {"status", "approval"}},
      {&morwick::kube::LeaseResource(), "lease", {}, {}},
      {&morwick::kube::EventResource(), "event", {"ev"}, {}},
      {&morwick::kube::SecretResource(), "secret", {}, {}},
      {&morwick::kube::ServiceAccountResource(), "serviceaccount", {"sa"}, {"token"}},
      {&morwick::kube::NamespaceResource(), "namespace", {"ns"}, {}},
      {&CustomResourceDefinitionResource(),
       "customresourcedefinition",
       {"crd", "crds"},
       {"status"}},
      {&TalvexConnectionResource(), "talvexconnection", {}, {"status"}},
  };
  return all;
}

// Gives a null json, not an empty list, when no row has this group and version. DiscoveryDocument
// turns the null into nullopt, so an unknown group is not described as one that exists without
// resources.
json ResourceList(const std::string& group, const std::string& version) {
  json resources = json::array();
  const json verbs = {"create", "delete", "get", "list", "patch", "update", "watch"};
  for (const Served& s : All()) {
    const Resource& r = *s.resource;
    if (r.group != group || r.version != version) continue;
    resources.push_back({{"name", r.plural},
                         {"singularName", s.singular},
                         {"namespaced", r.namespaced},
                         {"kind", r.kind},
                         {"verbs", verbs},
                         {"shortNames", s.short_names}});
    // Each subresource is an entry of its own, such as "talvexconnections/status", with the kind
    // and scope of its parent. The braces around the lone "create" make it a one-element array
    // rather than a string.
    for (const std::string& sub : s.subresources) {
      resources.push_back(
          {{"name", r.plural + "/" + sub},
           {"singularName", ""},
           {"namespaced", r.namespaced},
           {"kind", r.kind},
           {"verbs", sub == "token" ? json{"create"} : json{"get", "patch", "update"}}});
    }
  }
  if (resources.empty()) return json();
  // The core group has an empty name, so its groupVersion is "v1" alone, while a named group gives
  // "morwick.io/v1alpha1".
  return {{"kind", "APIResourceList"},
          {"apiVersion", "v1"},
          {"groupVersion", group.empty() ? version : group + "/" + version},
          {"resources", resources}};
}

}  // namespace

const Resource* FindResource(const std::string& group, const std::string& version,
                             const std::string& plural) {
  for (const Served& s : All()) {
    const Resource& r = *s.resource;
    if (r.group == group && r.version == version && r.plural == plural) return &r;
  }
  return nullptr;
}

// The number of segments picks the document: {"apis"} lists the groups, {"apis", "morwick.io",
// "v1alpha1"} lists the resources of one group version, and {"apis", "morwick.io"} matches no case
// and gives nullopt.
std::optional<json> DiscoveryDocument(const std::vector<std::string>& segs) {
  if (segs.size() == 1 && segs[0] == "api") {
    return json{{"kind", "APIVersions"}, {"versions", {"v1"}}};
  }
  if (segs.size() == 1 && segs[0] == "apis") {
    json groups = json::array();
    for (const Served& s : All()) {
      const Resource& r = *s.resource;
      // The core group is reached through /api, so it has no entry among the named groups.
      if (r.group.empty()) continue;
      const json gv = {{"groupVersion", r.ApiVersion()}, {"version", r.version}};
      groups.push_back({{"name", r.group}, {"versions", {gv}}, {"preferredVersion", gv}});
    }
    return json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
  }
  if (segs.size() == 2 && segs[0] == "api") {
    json list = ResourceList("", segs[1]);
    return list.is_null() ? std::nullopt : std::optional<json>(list);
  }
  if (segs.size() == 3 && segs[0] == "apis") {
    json list = ResourceList(segs[1], segs[2]);
    return list.is_null() ? std::nullopt : std::optional<json>(list);
  }
  return std::nullopt;
}

json VersionDocument() {
  return {{"major", "1"},
          {"minor", "32"},
          {"gitVersion", "v1.32.0-morwick-emulator"},
          {"platform", "linux/amd64"}};
}

}  // namespace morwick::fakes::kube
