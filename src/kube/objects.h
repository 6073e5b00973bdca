// Typed views of the Kubernetes objects the controllers read and write. Each
// keeps the object it was read from (`raw`) and writes its known fields back
// into a copy of it, so an update never drops fields this code does not know.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace morwick::kube {

struct ObjectMeta {
  std::string name;
  std::string ns;  // namespace; empty for cluster-scoped objects
  std::string uid;
  std::string resource_version;
  std::map<std::string, std::string> annotations;
};

// A status condition as both request kinds and most API types carry them.
struct Condition {
  std::string type;
  std::string status;  // "True", "False", "Unknown"
  std::string reason;
  std::string message;
  std::string last_transition_time;  // API time text; empty when unset
  std::string last_update_time;      // CertificateSigningRequest conditions only
  nlohmann::json raw;                // the condition as read, with unknown fields

  nlohmann::json ToJson() const;
};

// cert-manager.io/v1 CertificateRequest.
struct CertificateRequest {
  ObjectMeta metadata;
  struct Spec {
    std::string issuer_group;  // spec.issuerRef.group
    std::string issuer_kind;
    std::string issuer_name;
    std::string request;  // the PEM CSR (base64 on the wire)
    std::optional<base::Duration> duration;
    std::vector<std::string> usages;
    bool is_ca = false;
    std::string username;
  } spec;
  struct Status {
    std::vector<Condition> conditions;
    std::string certificate;   // PEM (base64 on the wire)
    std::string ca;            // PEM (base64 on the wire)
    std::string failure_time;  // API time text
  } status;
  nlohmann::json raw;

  // Fails, naming the field, when a known field has the wrong type or encoding.
  static base::Result<CertificateRequest> FromJson(const nlohmann::json& object);
  nlohmann::json ToJson() const;
};

// certificates.k8s.io/v1 CertificateSigningRequest.
struct CertificateSigningRequest {
  ObjectMeta metadata;
  struct Spec {
    std::string signer_name;
    std::string request;  // the PEM CSR (base64 on the wire)
    std::vector<std::string> usages;
    std::string username;
  } spec;
  struct Status {
    std::vector<Condition> conditions;
    std::string certificate;  // PEM (base64 on the wire)
  } status;
  nlohmann::json raw;

  static base::Result<CertificateSigningRequest> FromJson(const nlohmann::json& object);
  nlohmann::json ToJson() const;
};

// coordination.k8s.io/v1 Lease.
struct Lease {
  ObjectMeta metadata;
  struct Spec {
    std::string holder_identity;
    int64_t lease_duration_seconds = 0;
    std::string acquire_time;  // micro-time texts
    std::string renew_time;
    int64_t lease_transitions = 0;
  } spec;
  nlohmann::json raw;

  static base::Result<Lease> FromJson(const nlohmann::json& object);
  nlohmann::json ToJson() const;
};

// The object an event is about.
struct ObjectReference {
  std::string api_version;
  std::string kind;
  std::string ns;
  std::string name;
  std::string uid;
  std::string resource_version;
};

// core/v1 Event, as a recorder writes it.
struct Event {
  ObjectMeta metadata;
  ObjectReference involved_object;
  std::string type;  // "Normal" or "Warning"
  std::string reason;
  std::string message;
  std::string component;  // source.component and reportingComponent
  std::string host;       // source.host and reportingInstance
  std::string timestamp;  // firstTimestamp and lastTimestamp
  int count = 1;

  nlohmann::json ToJson() const;
};

// Decoding shared by the object kinds: metadata and a condition list.
base::Result<ObjectMeta> ReadMeta(const nlohmann::json& object);
base::Result<std::vector<Condition>> ReadConditions(const nlohmann::json& status,
                                                    const std::string& path);
nlohmann::json MetaToJson(const ObjectMeta& meta, nlohmann::json raw);

}  // namespace morwick::kube
