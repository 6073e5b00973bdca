// TalvexConnection objects: namespaced Kubernetes objects naming one of the maker's
// services and the chain of cluster steps that yields its credential; their
// decoding from the API's JSON, their schema checks, and their status conditions.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "connection/secret_source.h"
#include "kube/resource.h"

namespace morwick::connection {

// The API group of connection objects (installed by
// deploy/kubernetes/overlays/connection/crd-talvexconnection.yaml).
inline constexpr std::string_view kConnectionGroup = "morwick.io";
// The longest chain a connection object may hold.
inline constexpr size_t kMaxChainSteps = 50;

// morwick.io/v1alpha1 talvexconnections (kind TalvexConnection), namespaced.
const kube::Resource& TalvexConnectionResource();

// One service of a connection (`orb`, `neb`, `kova` or `morwick`). `orb` and `morwick`
// use `url` and `access_token`; `neb` and `kova` have one of `api_key`, `access_token`.
struct ConnectionService {
  std::optional<std::string> url;
  std::optional<std::vector<ClusterSecretSourceStep>> access_token;  // accessToken
  std::optional<std::vector<ClusterSecretSourceStep>> api_key;       // apiKey
};

struct LabelSelectorRequirement {
  std::string key;
  std::string op;  // "In", "NotIn", "Exists", "DoesNotExist"
  std::vector<std::string> values;
};
struct LabelSelector {
  std::map<std::string, std::string> match_labels;          // matchLabels
  std::vector<LabelSelectorRequirement> match_expressions;  // matchExpressions
};

struct TalvexConnectionSpec {
  std::optional<ConnectionService> orb;
  std::optional<ConnectionService> neb;
  std::optional<ConnectionService> kova;
  std::optional<ConnectionService> morwick;
  std::optional<LabelSelector> allow_references_from;  // allowReferencesFrom
};

// A status condition; times are in the API's text form.
struct ConnectionCondition {
  std::string type;
  std::string status;  // "True" or "False"
  std::string reason;
  std::string message;
  std::string last_update_time;      // lastUpdateTime
  std::string last_transition_time;  // lastTransitionTime
  std::string token_valid_until;     // tokenValidUntil; empty: absent
  std::optional<int64_t> observed_generation;

  nlohmann::json ToJSON() const;
};

struct TalvexConnection {
  std::string name;
  std::string namespace_;
  std::string uid;
  int64_t generation = 0;
  TalvexConnectionSpec spec;
  std::vector<ConnectionCondition> conditions;
};

// Reads an object as the API serves it. Members of a wrong type fail with their
// path ("spec.orb.url: expected a string"); unknown members are ignored.
base::Result<TalvexConnection> DecodeTalvexConnection(const nlohmann::json& object);

// The object's schema checks (required members, at most kMaxChainSteps steps, the
// values of authInputType) and its three rules (exactly one service; for neb and kova
// exactly one of apiKey and accessToken; exactly one member per step), each violation
// in the API's field-error form ("spec: Invalid value: \"object\": must have exactly
// ONE of the following fields set: orb or neb").
std::vector<std::string> Violations(const TalvexConnection& connection);

// The parent type, transport::URL and chain that `spec` selects (the first present of orb, neb,
// kova, morwick); nullopt when none is present.
struct SelectedChain {
  std::string_view parent_type;
  std::string url;
  std::vector<ClusterSecretSourceStep> steps;
};
std::optional<SelectedChain> SelectChain(const TalvexConnectionSpec& spec,
                                         std::string_view default_kova_url);

}  // namespace morwick::connection
