// The object store of the API-server emulator: objects by resource, namespace and
// name, one global resource version, and a bounded history of changes for watches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kube/resource.h"

namespace morwick::fakes::kube {

// An answer: HTTP status and JSON body (the object, a list, or a Status).
struct Reply {
  int code = 200;
  nlohmann::json body;
};

// A Status body as the API server sends for failures.
Reply StatusReply(int code, const std::string& reason, const std::string& message);

// The token the emulator issues for a TokenRequest of a ServiceAccount: a fixed
// function of its namespace, name and audiences, so tests can expect it.
std::string ServiceAccountToken(const std::string& ns, const std::string& name,
                                const std::vector<std::string>& audiences);

// One change, as watches deliver it.
struct Change {
  uint64_t rv = 0;
  std::string resource;  // Resource::String()
  std::string ns;
  std::string type;  // ADDED, MODIFIED, DELETED
  nlohmann::json object;
};

// Thread safety: safe for concurrent use.
class Store {
 public:
  explicit Store(size_t history_limit = 100000);

  Reply Get(const morwick::kube::Resource& r, const std::string& ns, const std::string& name);
  // `name_selector` keeps only the object of that name (fieldSelector metadata.name=...).
  Reply List(const morwick::kube::Resource& r, const std::string& ns,
             const std::string& name_selector);
  Reply Create(const morwick::kube::Resource& r, const std::string& ns, nlohmann::json object);
  // PUT of the object or of its "status" or "approval" subresource; a non-empty
  // metadata.resourceVersion must be the current one (409 otherwise).
  Reply Update(const morwick::kube::Resource& r, const std::string& ns, const std::string& name,
               nlohmann::json object, const std::string& subresource);
  Reply Delete(const morwick::kube::Resource& r, const std::string& ns, const std::string& name);
  // Server-side apply to the status subresource by `field_manager`: members of
  // patch.status replace the object's, except conditions, which are merged by type.
  // The manager is listed in metadata.managedFields.
  Reply ApplyStatus(const morwick::kube::Resource& r, const std::string& ns,
                    const std::string& name, const nlohmann::json& patch,
                    const std::string& field_manager);
  // A TokenRequest for the ServiceAccount `ns`/`name` (which must exist); the answer
  // carries ServiceAccountToken(ns, name, audiences).
  Reply CreateToken(const std::string& ns, const std::string& name, const nlohmann::json& request);

  uint64_t ResourceVersion();
  // True when a watch may start after `rv`: the history still holds every later change.
  bool CanWatchFrom(uint64_t rv);
  // Waits until there are changes of `r` in `ns` after `after`, until `deadline`, or
  // until Wake; returns them with the version the scan reached (nullopt when the
  // history no longer reaches back to `after`).
  std::optional<std::pair<std::vector<Change>, uint64_t>> WaitChanges(
      const morwick::kube::Resource& r, const std::string& ns, uint64_t after,
      std::chrono::steady_clock::time_point deadline);
  // Forgets the history: watches from any earlier version get 410 Gone.
  void Compact();
  // Wakes every waiting watch (used to drop them).
  void Wake();

 private:
  void Record(const morwick::kube::Resource& r, const std::string& ns, const std::string& type,
              const nlohmann::json& object);

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t rv_ = 1;
  uint64_t oldest_ = 1;  // the history holds every change after oldest_
  uint64_t wakes_ = 0;
  const size_t history_limit_;
  std::deque<Change> history_;
  // resource -> "ns/name" -> object
  std::map<std::string, std::map<std::string, nlohmann::json>> objects_;
};

}  // namespace morwick::fakes::kube
