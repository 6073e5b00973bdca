/*
 * Converts Kubernetes objects between JSON and typed structs. Each FromJson passes its fields one
 * after another through a Reader, which carries on past a failure, and checks for an error once at
 * the end, so a partly filled struct is not returned. Each ToJson overlays the struct's fields on
 * a copy of the JSON it was read from, using Slot for nested objects and SetOrErase for optional
 * text. The two request kinds write back metadata and status, Lease writes metadata and spec, and
 * Event is built from nothing.
 */
#include "kube/objects.h"

#include "base/base64.h"
#include "base/format.h"
#include "kube/json_fields.h"

namespace morwick::kube {
namespace {

using base::Fail;
using base::Result;
using nlohmann::json;

// Collects the first decoding error while every field is read in turn.
class Reader {
 public:
  // On failure `out` keeps its previous value and the error is stored only if none came before. If
  // spec.request and spec.username are both bad, the caller hears about spec.request, which is
  // read first.
  template <class T>
  void Take(Result<T> value, T& out) {
    if (!value) {
      if (!error_) error_ = value.error();
      return;
    }
    out = std::move(*value);
  }
  const std::optional<base::Error>& error() const { return error_; }

 private:
  std::optional<base::Error> error_;
};

// `object[key]` as an object, made one when absent or of another type.
json& Slot(json& object, const char* key) {
  // For a missing key operator[] inserts null, which the type test then replaces. `object` itself
  // must be an object or null, or operator[] throws. The returned reference points into `object`,
  // so it must not outlive it.
  json& slot = object[key];
  if (!slot.is_object()) slot = json::object();
  return slot;
}

// Empty text stands for an unset field. Erasing the key matters because the output starts from the
// object as read: clearing failure_time, for example, has to remove the failureTime that came with
// it.
void SetOrErase(json& object, const char* key, const std::string& value) {
  if (value.empty()) {
    object.erase(key);
  } else {
    object[key] = value;
  }
}

// The FromJson functions take this first, so input that is not an object is reported with this
// message and not with a later field's error.
Result<json> RequireObject(const json& object) {
  if (!object.is_object()) return Fail("expected a JSON object");
  return object;
}

}  // namespace

Result<ObjectMeta> ReadMeta(const json& object) {
  Reader r;
  json metadata;
  r.Take(ReadObject(object, "metadata", ""), metadata);
  ObjectMeta meta;
  r.Take(ReadText(metadata, "name", "metadata"), meta.name);
  r.Take(ReadText(metadata, "namespace", "metadata"), meta.ns);
  r.Take(ReadText(metadata, "uid", "metadata"), meta.uid);
  r.Take(ReadText(metadata, "resourceVersion", "metadata"), meta.resource_version);
  r.Take(ReadTextMap(metadata, "annotations", "metadata"), meta.annotations);
  if (r.error()) return Fail(*r.error());
  // Tested after the decoding errors, so a name that failed to decode is reported with its own
  // error and not as missing. The other metadata fields may be empty.
  if (meta.name.empty()) return Fail("metadata.name: required");
  return meta;
}

// `raw` is taken by value, so the caller's object is not changed. The uid is not written from
// `meta`; whatever `raw` holds for it stays.
json MetaToJson(const ObjectMeta& meta, json raw) {
  json& metadata = Slot(raw, "metadata");
  metadata["name"] = meta.name;
  SetOrErase(metadata, "namespace", meta.ns);
  // The API server compares this value to detect a conflicting update. It is left out when empty,
  // as an object being created must not carry one.
  SetOrErase(metadata, "resourceVersion", meta.resource_version);
  // A non-empty map replaces the whole annotations object, while an empty one leaves the
  // annotations in `raw` as they were.
  if (!meta.annotations.empty()) metadata["annotations"] = meta.annotations;
  return raw;
}

// An absent or null list counts as no conditions, but a single malformed item fails the whole
// list. Items are numbered from 0 in errors, so the second one under "status" is
// status.conditions[1].
Result<std::vector<Condition>> ReadConditions(const json& status, const std::string& path) {
  std::vector<Condition> out;
  // The contains test has to precede the lookup, because operator[] on a const json must not be
  // given a missing key.
  if (!status.is_object() || !status.contains("conditions") || status["conditions"].is_null())
    return out;
  const json& list = status["conditions"];
  const std::string list_path = path + ".conditions";
  if (!list.is_array()) return Fail("%s: expected a list", list_path);
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string item_path = base::Sprintf("%s[%d]", list_path, i);
    if (!list[i].is_object()) return Fail("%s: expected an object", item_path);
    Reader r;
    Condition c;
    c.raw = list[i];
    r.Take(ReadText(c.raw, "type", item_path), c.type);
    r.Take(ReadText(c.raw, "status", item_path), c.status);
    r.Take(ReadText(c.raw, "reason", item_path), c.reason);
    r.Take(ReadText(c.raw, "message", item_path), c.message);
    r.Take(ReadText(c.raw, "lastTransitionTime", item_path), c.last_transition_time);
    r.Take(ReadText(c.raw, "lastUpdateTime", item_path), c.last_update_time);
    if (r.error()) return Fail(*r.error());
    out.push_back(std::move(c));
  }
  return out;
}

// A condition built in code has a null `raw` and so starts from an empty object. type and status
// are written even when empty; the other four keys disappear when their text is empty.
json Condition::ToJson() const {
  json out = raw.is_object() ? raw : json::object();
  out["type"] = type;
  out["status"] = status;
  SetOrErase(out, "reason", reason);
  SetOrErase(out, "message", message);
  SetOrErase(out, "lastTransitionTime", last_transition_time);
  SetOrErase(out, "lastUpdateTime", last_update_time);
  return out;
}

namespace {
json ConditionsToJson(const std::vector<Condition>& conditions) {
  // Starting from an array makes an empty vector come out as [] and not as null.
  json list = json::array();
  for (const Condition& c : conditions) list.push_back(c.ToJson());
  return list;
}
}  // namespace

Result<CertificateRequest> CertificateRequest::FromJson(const json& object) {
  Reader r;
  CertificateRequest cr;
  r.Take(RequireObject(object), cr.raw);
  r.Take(ReadMeta(object), cr.metadata);
  json spec, issuer_ref, status;
  r.Take(ReadObject(object, "spec", ""), spec);
  r.Take(ReadObject(spec, "issuerRef", "spec"), issuer_ref);
  r.Take(ReadText(issuer_ref, "group", "spec.issuerRef"), cr.spec.issuer_group);
  r.Take(ReadText(issuer_ref, "kind", "spec.issuerRef"), cr.spec.issuer_kind);
  r.Take(ReadText(issuer_ref, "name", "spec.issuerRef"), cr.spec.issuer_name);
  r.Take(ReadBytes(spec, "request", "spec"), cr.spec.request);
  std::string duration;
  r.Take(ReadText(spec, "duration", "spec"), duration);
  // Without this test an absent duration would go to the parser; skipping it leaves spec.duration
  // as nullopt.
  if (!duration.empty()) {
    Result<base::Duration> parsed = base::ParseDuration(duration);
    if (!parsed) {
      // Wrapping the parse error in a failed Result sends it through Take, so it gives way to an
      // earlier error. The duration passed as target stays unset.
      r.Take(Result<std::optional<base::Duration>>(Fail("spec.duration: %s", parsed.error())),
             cr.spec.duration);
    } else {
      cr.spec.duration = *parsed;
    }
  }
  r.Take(ReadTextList(spec, "usages", "spec"), cr.spec.usages);
  r.Take(ReadBool(spec, "isCA", "spec"), cr.spec.is_ca);
  r.Take(ReadText(spec, "username", "spec"), cr.spec.username);
  r.Take(ReadObject(object, "status", ""), status);
  r.Take(ReadConditions(status, "status"), cr.status.conditions);
  r.Take(ReadBytes(status, "certificate", "status"), cr.status.certificate);
  r.Take(ReadBytes(status, "ca", "status"), cr.status.ca);
  r.Take(ReadText(status, "failureTime", "status"), cr.status.failure_time);
  if (r.error()) return Fail(*r.error());
  return cr;
}

// spec is not written back: a change made to it in the struct does not reach the output, which
// keeps the spec from `raw`.
json CertificateRequest::ToJson() const {
  json out = MetaToJson(metadata, raw.is_object() ? raw : json::object());
  json& s = Slot(out, "status");
  // Written even without conditions, as an empty list.
  s["conditions"] = ConditionsToJson(status.conditions);
  SetOrErase(s, "certificate",
             status.certificate.empty() ? "" : base::Base64Encode(status.certificate));
  SetOrErase(s, "ca", status.ca.empty() ? "" : base::Base64Encode(status.ca));
  SetOrErase(s, "failureTime", status.failure_time);
  return out;
}

Result<CertificateSigningRequest> CertificateSigningRequest::FromJson(const json& object) {
  Reader r;
  CertificateSigningRequest csr;
  r.Take(RequireObject(object), csr.raw);
  r.Take(ReadMeta(object), csr.metadata);
  json spec, status;
  r.Take(ReadObject(object, "spec", ""), spec);
  r.Take(ReadText(spec, "signerName", "spec"), csr.spec.signer_name);
  r.Take(ReadBytes(spec, "request", "spec"), csr.spec.request);
  r.Take(ReadTextList(spec, "usages", "spec"), csr.spec.usages);
  r.Take(ReadText(spec, "username", "spec"), csr.spec.username);
  r.Take(ReadObject(object, "status", ""), status);
  r.Take(ReadConditions(status, "status"), csr.status.conditions);
  r.Take(ReadBytes(status, "certificate", "status"), csr.status.certificate);
  if (r.error()) return Fail(*r.error());
  return csr;
}

// As with CertificateRequest, the spec in the output is the one from `raw`, whatever the struct
// now holds.
json CertificateSigningRequest::ToJson() const {
  json out = MetaToJson(metadata, raw.is_object() ? raw : json::object());
  json& s = Slot(out, "status");
  // Unlike in CertificateRequest, an empty list removes the key.
  if (status.conditions.empty()) {
    s.erase("conditions");
  } else {
    s["conditions"] = ConditionsToJson(status.conditions);
  }
  SetOrErase(s, "certificate",
             status.certificate.empty() ? "" : base::Base64Encode(status.certificate));
  return out;
}

// The two times are kept as text and not parsed here, so a caller that computes with them has to
// handle malformed values.
Result<Lease> Lease::FromJson(const json& object) {
  Reader r;
  Lease lease;
  r.Take(RequireObject(object), lease.raw);
  r.Take(ReadMeta(object), lease.metadata);
  json spec;
  r.Take(ReadObject(object, "spec", ""), spec);
  r.Take(ReadText(spec, "holderIdentity", "spec"), lease.spec.holder_identity);
  r.Take(ReadInt(spec, "leaseDurationSeconds", "spec"), lease.spec.lease_duration_seconds);
  r.Take(ReadText(spec, "acquireTime", "spec"), lease.spec.acquire_time);
  r.Take(ReadText(spec, "renewTime", "spec"), lease.spec.renew_time);
  r.Take(ReadInt(spec, "leaseTransitions", "spec"), lease.spec.lease_transitions);
  if (r.error()) return Fail(*r.error());
  return lease;
}

json Lease::ToJson() const {
  json out = MetaToJson(metadata, raw.is_object() ? raw : json::object());
  json& s = Slot(out, "spec");
  // Written even when empty, so a cleared holder appears as an explicit empty string, while the
  // empty times below lose their keys.
  s["holderIdentity"] = spec.holder_identity;
  s["leaseDurationSeconds"] = spec.lease_duration_seconds;
  SetOrErase(s, "acquireTime", spec.acquire_time);
  SetOrErase(s, "renewTime", spec.renew_time);
  s["leaseTransitions"] = spec.lease_transitions;
  return out;
}

json Event::ToJson() const {
  json out = MetaToJson(metadata, json::object());
  json ref = json::object();
  ref["apiVersion"] = involved_object.api_version;
  ref["kind"] = involved_object.kind;
  SetOrErase(ref, "namespace", involved_object.ns);
  ref["name"] = involved_object.name;
  SetOrErase(ref, "uid", involved_object.uid);
  SetOrErase(ref, "resourceVersion", involved_object.resource_version);
  out["involvedObject"] = ref;
  out["type"] = type;
  out["reason"] = reason;
  out["message"] = message;
  // nlohmann turns a braced list of string-keyed pairs into an object, so this gives one object
  // with the keys component and host, not nested arrays.
  out["source"] = {{"component", component}, {"host", host}};
  out["reportingComponent"] = component;
  out["reportingInstance"] = host;
  // One timestamp fills both ends, so the two are equal even when count is above 1.
  out["firstTimestamp"] = timestamp;
  out["lastTimestamp"] = timestamp;
  out["count"] = count;
  return out;
}

}  // namespace morwick::kube
