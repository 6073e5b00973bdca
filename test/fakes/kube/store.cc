/*
 * Keeps the API objects in memory as JSON, one map per resource, and a bounded history of their
 * changes for watchers. A write takes mu_, checks its input, raises the store-wide version rv_,
 * stamps it on the object, stores the object and calls Record, which wakes the waiters in
 * WaitChanges. Failures return a Status object with its HTTP code before rv_ is raised, so they
 * produce no change event. A watcher starts from a version, usually that of a List, and reads on
 * from there until the history no longer reaches back to it.
 */
#include "fakes/kube/store.h"

#include <set>

#include "base/format.h"
#include "base/uuid.h"
#include "kube/json_fields.h"

namespace morwick::fakes::kube {
namespace {

using morwick::kube::Resource;
using nlohmann::json;

// Cluster-scoped objects are stored with an empty namespace, so their keys look like "/name".
std::string Key(const std::string& ns, const std::string& name) { return ns + "/" + name; }

// A missing key, a value that is not a string and an empty string all give "", so callers have one
// test for "not set".
std::string Text(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string Qualified(const Resource& r, const std::string& name) {
  return base::Sprintf("%s %q", r.String(), name);
}

// Conditions must be a list of objects with distinct types; a request may not be
// both approved and denied.
std::optional<std::string> ValidateConditions(const json& object) {
  // The key is tested first because operator[] on a const json requires it to exist.
  if (!object.contains("status") || !object["status"].is_object()) return std::nullopt;
  const json& conditions = object["status"].value("conditions", json());
  if (conditions.is_null()) return std::nullopt;
  if (!conditions.is_array()) return "status.conditions: Invalid value: must be a list";
  std::set<std::string> types;
  for (size_t i = 0; i < conditions.size(); ++i) {
    const std::string type = Text(conditions[i], "type");
    if (type.empty()) return base::Sprintf("status.conditions[%d].type: Required value", i);
    // insert() reports whether the type was new: with types Ready, Ready the second insert fails
    // and the error names index 1.
    if (!types.insert(type).second) {
      return base::Sprintf("status.conditions[%d].type: Duplicate value: %q", i, type);
    }
  }
  if (types.contains("Approved") && types.contains("Denied")) {
    return std::string(
        "status.conditions: Invalid value: Approved and Denied conditions are mutually exclusive");
  }
  return std::nullopt;
}

// The object without metadata and status: what a change of bumps the generation.
json Content(json object) {
  object.erase("metadata");
  object.erase("status");
  // Update stamps apiVersion and kind only after comparing contents, so a body that omits them
  // must not count as a change.
  object.erase("apiVersion");
  object.erase("kind");
  return object;
}

}  // namespace

// Built from the arguments alone, so a test can compute the token it expects: namespace "default",
// name "app" and audience "x" give "emulated-sa-token.default.app.x".
std::string ServiceAccountToken(const std::string& ns, const std::string& name,
                                const std::vector<std::string>& audiences) {
  std::string text = "emulated-sa-token." + ns + "." + name;
  for (const std::string& audience : audiences) text += "." + audience;
  return text;
}

// The code is given twice, as the HTTP status of the reply and inside the body, so that the two
// agree.
Reply StatusReply(int code, const std::string& reason, const std::string& message) {
  return {code, json{{"kind", "Status"},
                     {"apiVersion", "v1"},
                     {"metadata", json::object()},
                     {"status", "Failure"},
                     {"message", message},
                     {"reason", reason},
                     {"code", code}}};
}

Store::Store(size_t history_limit) : history_limit_(history_limit) {}

// Call with mu_ held and after raising rv_, since the change is filed under the current rv_. The
// history is shared by all resources, so many writes to one can push out the changes of another.
void Store::Record(const Resource& r, const std::string& ns, const std::string& type,
                   const json& object) {
  history_.push_back(Change{rv_, r.String(), ns, type, object});
  while (history_.size() > history_limit_) {
    // oldest_ is the version of the last change dropped, not of the first one kept. With a limit
    // of 3 and changes 11 to 14, change 11 goes and oldest_ is 11: a watcher that has seen 11 can
    // continue, one at 10 cannot.
    oldest_ = history_.front().rv;
    history_.pop_front();
  }
  // Waiters may be watching different resources, so all of them are woken and each scans for
  // itself.
  cv_.notify_all();
}

Reply Store::Get(const Resource& r, const std::string& ns, const std::string& name) {
  std::lock_guard lock(mu_);
  auto& objects = objects_[r.String()];
  auto it = objects.find(Key(r.namespaced ? ns : "", name));
  if (it == objects.end()) return StatusReply(404, "NotFound", Qualified(r, name) + " not found");
  return {200, it->second};
}

Reply Store::List(const Resource& r, const std::string& ns, const std::string& name_selector) {
  std::lock_guard lock(mu_);
  json items = json::array();
  for (const auto& [key, object] : objects_[r.String()]) {
    // The slash is part of the prefix, so namespace "dev" does not match the key "dev2/x". An
    // empty namespace lists them all.
    if (r.namespaced && !ns.empty() && !key.starts_with(ns + "/")) continue;
    if (!name_selector.empty() && object["metadata"]["name"] != name_selector) continue;
    items.push_back(object);
  }
  // The list carries the version of the whole store, read under the same lock as the items. A
  // watch started from it neither misses nor repeats a change.
  return {200, json{{"kind", r.kind + "List"},
                    {"apiVersion", r.ApiVersion()},
                    {"metadata", {{"resourceVersion", std::to_string(rv_)}}},
                    {"items", std::move(items)}}};
}

Reply Store::Create(const Resource& r, const std::string& ns, json object) {
  if (!object.is_object()) return StatusReply(400, "BadRequest", "the body is not a JSON object");
  // A reference into object: operator[] adds the key when it is absent, and the stamps below go
  // straight into the object.
  json& metadata = object["metadata"];
  if (!metadata.is_object()) metadata = json::object();
  std::lock_guard lock(mu_);
  std::string name = Text(metadata, "name");
  if (name.empty() && !Text(metadata, "generateName").empty()) {
    // A generated name is the prefix plus the first five characters of a UUID, as in "csr-"
    // becoming "csr-3f2a9". It is not retried: if the name is taken, the caller gets the 409
    // below.
    name = Text(metadata, "generateName") + base::Uuid::NewV4().String().substr(0, 5);
  }
  if (name.empty()) {
    return StatusReply(422, "Invalid", r.kind + " is invalid: metadata.name: Required value");
  }
  if (r.namespaced && ns.empty()) return StatusReply(400, "BadRequest", "a namespace is required");
  if (const std::string body_ns = Text(metadata, "namespace");
      r.namespaced && !body_ns.empty() && body_ns != ns) {
    return StatusReply(400, "BadRequest",
                       "the namespace of the object does not match the namespace of the request");
  }
  if (auto invalid = ValidateConditions(object)) {
    return StatusReply(422, "Invalid", Qualified(r, name) + " is invalid: " + *invalid);
  }
  auto& objects = objects_[r.String()];
  const std::string key = Key(r.namespaced ? ns : "", name);
  if (objects.contains(key))
    return StatusReply(409, "AlreadyExists", Qualified(r, name) + " already exists");
  // The checks are done, so from here the create succeeds. The version is raised before stamping
  // because both the object and Record use the new value.
  ++rv_;
  metadata["name"] = name;
  if (r.namespaced) {
    metadata["namespace"] = ns;
  } else {
    metadata.erase("namespace");
  }
  // These fields belong to the server and replace whatever the body sent.
  metadata["uid"] = base::Uuid::NewV4().String();
  metadata["generation"] = 1;
  metadata["resourceVersion"] = std::to_string(rv_);
  metadata["creationTimestamp"] = morwick::kube::FormatTime(std::chrono::system_clock::now());
  object["apiVersion"] = r.ApiVersion();
  object["kind"] = r.kind;
  objects[key] = object;
  Record(r, ns, "ADDED", object);
  return {201, object};
}

// The subresource decides which part of the body counts: none takes the content but not the
// status, "status" takes only the status, and "approval" takes only the conditions of a
// CertificateSigningRequest. The rest of the stored object is kept.
Reply Store::Update(const Resource& r, const std::string& ns, const std::string& name, json object,
                    const std::string& subresource) {
  if (!object.is_object()) return StatusReply(400, "BadRequest", "the body is not a JSON object");
  std::lock_guard lock(mu_);
  auto& objects = objects_[r.String()];
  auto it = objects.find(Key(r.namespaced ? ns : "", name));
  if (it == objects.end()) return StatusReply(404, "NotFound", Qualified(r, name) + " not found");
  const json& current = it->second;
  const json metadata = object.value("metadata", json::object());
  if (Text(metadata, "name") != name) {
    return StatusReply(400, "BadRequest",
                       "the name of the object does not match the name in the URL");
  }
  const std::string rv = Text(metadata, "resourceVersion");
  // Optimistic locking: a writer that sends the version it read is refused if someone else wrote
  // in between. A body without a version overwrites unconditionally.
  if (!rv.empty() && rv != current["metadata"]["resourceVersion"]) {
    return StatusReply(409, "Conflict",
                       "Operation cannot be fulfilled on " + Qualified(r, name) +
                           ": the object has been modified; please apply your changes to the "
                           "latest version and try again");
  }
  // Works on a copy, so a rejection further down leaves the stored object as it was.
  json next = current;
  if (subresource.empty()) {
    next = object;
    next["metadata"] = current["metadata"];
    // Only these metadata keys can be changed by a client; uid, creationTimestamp and the others
    // come from the stored object. A key absent from the body keeps its stored value, while an
    // empty one replaces it.
    for (const char* key : {"labels", "annotations", "finalizers", "ownerReferences"}) {
      if (metadata.contains(key)) next["metadata"][key] = metadata[key];
    }
    if (current.contains("status")) {
      next["status"] = current["status"];
    } else {
      next.erase("status");
    }
    // Changing the content takes generation 1 to 2; changing only labels leaves it at 1. Status
    // and approval writes do not reach this branch.
    if (Content(next) != Content(current)) {
      next["metadata"]["generation"] = current["metadata"].value("generation", 0) + 1;
    }
  } else if (subresource == "status") {
    next["status"] = object.value("status", json::object());
  } else if (subresource == "approval" && r.kind == "CertificateSigningRequest") {
    json& status = next["status"];
    if (!status.is_object()) status = json::object();
    status["conditions"] =
        object.value("status", json::object()).value("conditions", json::array());
  } else {
    return StatusReply(404, "NotFound", "the server could not find the requested resource");
  }
  if (auto invalid = ValidateConditions(next)) {
    return StatusReply(422, "Invalid", Qualified(r, name) + " is invalid: " + *invalid);
  }
  next["apiVersion"] = r.ApiVersion();
  next["kind"] = r.kind;
  // An accepted update gets a new version and a MODIFIED event even when it changes nothing.
  ++rv_;
  next["metadata"]["resourceVersion"] = std::to_string(rv_);
  it->second = next;
  Record(r, ns, "MODIFIED", next);
  return {200, next};
}

// Merges the patch's status into the stored one and leaves the rest of the content alone.
// Top-level status keys absent from the patch stay. The object must exist already: unlike a full
// apply, this does not create it.
Reply Store::ApplyStatus(const Resource& r, const std::string& ns, const std::string& name,
                         const json& patch, const std::string& field_manager) {
  if (!patch.is_object()) return StatusReply(400, "BadRequest", "the body is not a JSON object");
  if (field_manager.empty()) {
    return StatusReply(422, "Invalid",
                       "PatchOptions.meta.k8s.io \"\" is invalid: fieldManager: "
                       "Required value: is required for apply patch");
  }
  std::lock_guard lock(mu_);
  auto& objects = objects_[r.String()];
  auto it = objects.find(Key(r.namespaced ? ns : "", name));
  if (it == objects.end()) return StatusReply(404, "NotFound", Qualified(r, name) + " not found");
  json next = it->second;
  json& status = next["status"];
  if (!status.is_object()) status = json::object();
  const json applied = patch.value("status", json::object());
  if (!applied.is_object()) return StatusReply(400, "BadRequest", "status must be an object");
  for (const auto& [key, value] : applied.items()) {
    // Other keys are replaced whole, without merging nested objects. So are the conditions when
    // either side is not a list, which covers the first apply to an object that has none.
    if (key != "conditions" || !value.is_array() || !status["conditions"].is_array()) {
      status[key] = value;
      continue;
    }
    // Conditions are a list keyed by type: entries of other types stay.
    json& conditions = status["conditions"];
    // With Ready and Synced stored, a patch holding only Ready replaces that entry in place and
    // leaves Synced; a type not yet stored is appended.
    for (const json& condition : value) {
      bool replaced = false;
      for (json& existing : conditions) {
        if (Text(existing, "type") == Text(condition, "type")) {
          existing = condition;
          replaced = true;
        }
      }
      if (!replaced) conditions.push_back(condition);
    }
  }
  if (auto invalid = ValidateConditions(next)) {
    return StatusReply(422, "Invalid", Qualified(r, name) + " is invalid: " + *invalid);
  }
  json& managed = next["metadata"]["managedFields"];
  if (!managed.is_array()) managed = json::array();
  bool listed = false;
  for (const json& entry : managed) {
    // A manager is listed once for the status, so repeated applies do not make the list grow.
    listed |= Text(entry, "manager") == field_manager && Text(entry, "subresource") == "status";
  }
  if (!listed) {
    managed.push_back({{"manager", field_manager},
                       {"operation", "Apply"},
                       {"subresource", "status"},
                       {"apiVersion", r.ApiVersion()}});
  }
  ++rv_;
  next["metadata"]["resourceVersion"] = std::to_string(rv_);
  it->second = next;
  Record(r, ns, "MODIFIED", next);
  return {200, next};
}

// Nothing is stored: rv_ stays the same and watchers see no event. The lock covers only the lookup
// of the account, as the rest depends on the arguments alone.
Reply Store::CreateToken(const std::string& ns, const std::string& name, const json& request) {
  const Resource& sa = morwick::kube::ServiceAccountResource();
  {
    std::lock_guard lock(mu_);
    if (!objects_[sa.String()].contains(Key(ns, name))) {
      return StatusReply(404, "NotFound", Qualified(sa, name) + " not found");
    }
  }
  const json spec = request.is_object() ? request.value("spec", json::object()) : json::object();
  std::vector<std::string> audiences;
  if (spec.contains("audiences") && spec["audiences"].is_array()) {
    for (const json& a : spec["audiences"]) {
      if (a.is_string()) audiences.push_back(a.get<std::string>());
    }
  }
  // An absent lifetime means one hour. The lower bound is inclusive: 600 passes and 599 is
  // refused.
  const int64_t seconds = spec.value("expirationSeconds", int64_t{3600});
  if (seconds < 600) {
    return StatusReply(422, "Invalid",
                       "TokenRequest is invalid: spec.expirationSeconds: Invalid value: may not "
                       "specify a duration less than 10 minutes");
  }
  // The answer starts as the request, so other fields are echoed, and then the spec is overwritten
  // with the values actually used.
  json answer = request.is_object() ? request : json::object();
  answer["apiVersion"] = "authentication.k8s.io/v1";
  answer["kind"] = "TokenRequest";
  answer["spec"]["audiences"] = audiences;
  answer["spec"]["expirationSeconds"] = seconds;
  answer["status"] = {
      {"token", ServiceAccountToken(ns, name, audiences)},
      {"expirationTimestamp", morwick::kube::FormatTime(std::chrono::system_clock::now() +
                                                        std::chrono::seconds(seconds))}};
  return {201, answer};
}

Reply Store::Delete(const Resource& r, const std::string& ns, const std::string& name) {
  std::lock_guard lock(mu_);
  auto& objects = objects_[r.String()];
  auto it = objects.find(Key(r.namespaced ? ns : "", name));
  if (it == objects.end()) return StatusReply(404, "NotFound", Qualified(r, name) + " not found");
  // Moved out before the erase, which destroys the map entry, because the event and the reply
  // still need the object.
  json object = std::move(it->second);
  objects.erase(it);
  // A deletion gets a version of its own. If the object was last written at 7, its DELETED event
  // is 8, so a watcher that has read up to 7 still receives it.
  ++rv_;
  object["metadata"]["resourceVersion"] = std::to_string(rv_);
  Record(r, ns, "DELETED", object);
  return {200, object};
}

uint64_t Store::ResourceVersion() {
  std::lock_guard lock(mu_);
  return rv_;
}

bool Store::CanWatchFrom(uint64_t rv) {
  std::lock_guard lock(mu_);
  // The same limit as in WaitChanges, which tests it again because the history can be trimmed once
  // this lock is released.
  return rv >= oldest_;
}

// Blocks until there is a matching change, a wake-up or the deadline; nullopt means the history no
// longer reaches back to `after`. The returned version is that of the whole store, so it can serve
// as the next `after` and moves past changes of other resources. For example, from 5, with a Lease
// change at 6, a Secret watcher that times out gets an empty list and 6.
std::optional<std::pair<std::vector<Change>, uint64_t>> Store::WaitChanges(
    const Resource& r, const std::string& ns, uint64_t after,
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // A counter rather than a flag: every wait in progress sees the difference, and nobody has to
  // reset it.
  const uint64_t wakes = wakes_;
  const std::string resource = r.String();
  while (true) {
    // Tested on each pass, since Compact or Record may raise oldest_ while this thread waits.
    if (after < oldest_) return std::nullopt;
    std::vector<Change> found;
    for (const Change& c : history_) {
      if (c.rv <= after || c.resource != resource) continue;
      if (r.namespaced && !ns.empty() && c.ns != ns) continue;
      found.push_back(c);
    }
    // The deadline is checked after the scan, so a call whose deadline has already passed still
    // returns the changes that are there.
    if (!found.empty() || wakes_ != wakes || std::chrono::steady_clock::now() >= deadline) {
      return std::make_pair(std::move(found), rv_);
    }
    cv_.wait_until(lock, deadline);  // then scan again: the history may have grown meanwhile
  }
}

void Store::Compact() {
  std::lock_guard lock(mu_);
  history_.clear();
  // Only watchers that are fully up to date survive. With rv_ at 9, one waiting from 9 returns
  // with an empty list and can go on, while one from 8 gets nullopt.
  oldest_ = rv_;
  ++wakes_;
  cv_.notify_all();
}

void Store::Wake() {
  std::lock_guard lock(mu_);
  // Changed under mu_, so a waiter cannot miss it between its own check and going to sleep.
  // Objects and history stay as they are, and waits in progress return early.
  ++wakes_;
  cv_.notify_all();
}

}  // namespace morwick::fakes::kube
