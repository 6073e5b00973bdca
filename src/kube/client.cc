/*
 * Talks to the Kubernetes API server: builds the URL path for a resource, sends the request and
 * turns the answer into JSON or an error. The single-answer operations go through Call, which
 * applies the rate limit, the timeout and the status check in one place. Watch applies the limit
 * itself and streams, since its answer is a long series of lines rather than one body. Non-2xx
 * answers become StatusErrors, so callers can test them with IsNotFound, IsConflict and the like.
 */
#include "kube/client.h"

#include "base/format.h"
#include "kube/api_error.h"
#include "process/version.h"

namespace morwick::kube {
namespace {

using base::Fail;
using base::Result;
using nlohmann::json;

// 32 << 20 is 33554432 bytes (32 MiB), the limit Watch gives the transport for one event line.
constexpr size_t kMaxWatchLine = 32 << 20;
// The most objects asked for per request: 1200 objects would come as pages of 500, 500 and 200.
constexpr int kListPageSize = 500;

// Percent-encodes everything but unreserved characters, for path segments and query values.
std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 127 cannot become a negative index into kHex. "a/b" becomes
  // "a%2Fb": '/' is 0x2F, which selects kHex[2] and kHex[15].
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string ObjectPath(const Resource& resource, const std::string& ns, const std::string& name) {
  // For a cluster-scoped resource `ns` is ignored, so a stray namespace does not end up in the
  // path.
  return resource.CollectionPath(resource.namespaced ? Escape(ns) : "") + "/" + Escape(name);
}

// The text member `key` of a JSON object, empty when absent or not a text.
std::string TextOf(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// Built at the first call and kept until the process exits, so callers may hold on to the
// reference; the resources below work the same way. The final flag tells whether the objects live
// in a namespace.
const Resource& CertificateRequestResource() {
  static const Resource r{"cert-manager.io", "v1", "certificaterequests", "CertificateRequest",
                          true};
  return r;
}
const Resource& CertificateSigningRequestResource() {
  static const Resource r{"certificates.k8s.io", "v1", "certificatesigningrequests",
                          "CertificateSigningRequest", false};
  return r;
}
const Resource& LeaseResource() {
  static const Resource r{"coordination.k8s.io", "v1", "leases", "Lease", true};
  return r;
}
// The empty group is the Kubernetes core group, whose paths start with /api instead of /apis.
const Resource& EventResource() {
  static const Resource r{"", "v1", "events", "Event", true};
  return r;
}

const Resource& SecretResource() {
  static const Resource r{"", "v1", "secrets", "Secret", true};
  return r;
}
const Resource& ServiceAccountResource() {
  static const Resource r{"", "v1", "serviceaccounts", "ServiceAccount", true};
  return r;
}
const Resource& NamespaceResource() {
  static const Resource r{"", "v1", "namespaces", "Namespace", false};
  return r;
}

// Gives "ns/name", the bare name when there is no namespace, and an empty text when the object has
// no metadata.
std::string ObjectKey(const json& object) {
  const json* metadata =
      object.is_object() && object.contains("metadata") ? &object["metadata"] : nullptr;
  if (metadata == nullptr) return "";
  const std::string ns = TextOf(*metadata, "namespace");
  const std::string name = TextOf(*metadata, "name");
  return ns.empty() ? name : ns + "/" + name;
}

Client::Client(std::shared_ptr<Transport> transport, const ClientOptions& options)
    : transport_(std::move(transport)), options_(options), limiter_(options.qps, options.burst) {}

Result<std::shared_ptr<Client>> Client::New(const RestConfig& config,
                                            const ClientOptions& options) {
  std::string agent = options.user_agent.empty() ? process::Info().UserAgent() : options.user_agent;
  Result<std::shared_ptr<Transport>> transport = NewCurlTransport(config, std::move(agent));
  if (!transport) return std::unexpected(transport.error());
  return std::make_shared<Client>(std::move(*transport), options);
}

Result<json> Client::Call(const base::Context& ctx, HttpRequest request) {
  if (base::Status s = limiter_.Wait(ctx); !s) {
    return Fail("%s %s: %w", request.method, request.path, s.error());
  }
  Result<HttpResponse> response = transport_->Do(ctx, request, options_.timeout);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) return Fail(NewStatusError(*response));
  // A 2xx answer without a body counts as success and gives an empty object.
  if (response->body.empty()) return json::object();
  json body = json::parse(response->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return Fail("%s %s: the response is not a JSON object", request.method, request.path);
  }
  return body;
}

Result<json> Client::Get(const base::Context& ctx, const Resource& resource, const std::string& ns,
                         const std::string& name) {
  return Call(ctx, {"GET", ObjectPath(resource, ns, name), "", ""});
}

// Follows the server's continue token until a page comes without one. A failure on a later page
// discards the pages already read, so the caller gets the complete list or an error. The resource
// version kept is that of the last page.
Result<ListResult> Client::List(const base::Context& ctx, const Resource& resource,
                                const std::string& ns) {
  ListResult result;
  std::string next;
  do {
    std::string path =
        resource.CollectionPath(Escape(ns)) + "?limit=" + std::to_string(kListPageSize);
    if (!next.empty()) path += "&continue=" + Escape(next);
    Result<json> page = Call(ctx, {"GET", path, "", ""});
    if (!page) return std::unexpected(page.error());
    // Indexing a non-const object inserts null for a missing key, so an absent `items` is treated
    // like an explicit null: a page without objects.
    const json& items = (*page)["items"];
    if (!items.is_null() && !items.is_array())
      return Fail("list of %s: items is not a list", resource.String());
    if (items.is_array()) {
      for (const json& item : items) result.items.push_back(item);
    }
    const json& metadata = (*page)["metadata"];
    result.resource_version = TextOf(metadata, "resourceVersion");
    next = TextOf(metadata, "continue");
  } while (!next.empty());
  return result;
}

Result<json> Client::Create(const base::Context& ctx, const Resource& resource,
                            const std::string& ns, const json& object) {
  // The copy lets the type fields be set from `resource`, overriding whatever the caller's object
  // says.
  json body = object;
  body["apiVersion"] = resource.ApiVersion();
  body["kind"] = resource.kind;
  return Call(ctx, {"POST", resource.CollectionPath(resource.namespaced ? Escape(ns) : ""),
                    body.dump(), ""});
}

// Replaces the whole object with PUT; namespace and name come from the object's own metadata. When
// that metadata carries a resourceVersion that is no longer current, the server answers 409, which
// IsConflict recognises.
Result<json> Client::Update(const base::Context& ctx, const Resource& resource, const json& object,
                            const std::string& subresource) {
  // The conditional yields a temporary copy, and binding it to the reference keeps it alive to the
  // end of the function.
  const json& metadata =
      object.is_object() && object.contains("metadata") ? object["metadata"] : json();
  const std::string name = TextOf(metadata, "name");
  if (name.empty()) return Fail("update of %s: the object has no name", resource.String());
  std::string path = ObjectPath(resource, TextOf(metadata, "namespace"), name);
  if (!subresource.empty()) path += "/" + subresource;
  json body = object;
  body["apiVersion"] = resource.ApiVersion();
  body["kind"] = resource.kind;
  return Call(ctx, {"PUT", path, body.dump(), ""});
}

Result<json> Client::CreateSubresource(const base::Context& ctx, const Resource& resource,
                                       const std::string& ns, const std::string& name,
                                       const std::string& subresource, const json& object) {
  return Call(
      ctx, {"POST", ObjectPath(resource, ns, name) + "/" + Escape(subresource), object.dump(), ""});
}

// Server-side apply: creates the object or merges the given fields into it, recording
// `field_manager` as their owner. Without `force`, a field that another manager owns with a
// different value makes the server answer 409; with it, ownership moves to this manager.
Result<json> Client::Apply(const base::Context& ctx, const Resource& resource, const json& object,
                           const std::string& subresource, const std::string& field_manager,
                           bool force) {
  const json& metadata =
      object.is_object() && object.contains("metadata") ? object["metadata"] : json();
  const std::string name = TextOf(metadata, "name");
  if (name.empty()) return Fail("apply of %s: the object has no name", resource.String());
  std::string path = ObjectPath(resource, TextOf(metadata, "namespace"), name);
  if (!subresource.empty()) path += "/" + Escape(subresource);
  path += "?fieldManager=" + Escape(field_manager);
  if (force) path += "&force=true";
  json body = object;
  body["apiVersion"] = resource.ApiVersion();
  body["kind"] = resource.kind;
  // JSON is YAML, so the apply media type takes the JSON text.
  return Call(ctx, {"PATCH", path, body.dump(), "application/apply-patch+yaml"});
}

// The returned body is dropped. Success means the server accepted the deletion; finalizers may
// keep the object visible for a while. An object that does not exist is an error, which callers
// can tell apart with IsNotFound.
base::Status Client::Delete(const base::Context& ctx, const Resource& resource,
                            const std::string& ns, const std::string& name) {
  Result<json> result = Call(ctx, {"DELETE", ObjectPath(resource, ns, name), "", ""});
  if (!result) return std::unexpected(result.error());
  return base::Ok();
}

// Passes events to `on_event` as their lines arrive, bookmarks included when they were asked for.
// The rate limiter is charged once for the whole stream, and options_.timeout is not applied,
// since a watch is meant to stay open.
base::Status Client::Watch(const base::Context& ctx, const Resource& resource,
                           const std::string& ns, const WatchOptions& options,
                           const std::function<base::Status(WatchEvent)>& on_event) {
  std::string path = resource.CollectionPath(Escape(ns)) + "?watch=true";
  if (!options.resource_version.empty())
    path += "&resourceVersion=" + Escape(options.resource_version);
  if (options.allow_bookmarks) path += "&allowWatchBookmarks=true";
  if (options.timeout_seconds > 0)
    path += "&timeoutSeconds=" + std::to_string(options.timeout_seconds);
  if (base::Status s = limiter_.Wait(ctx); !s)
    return Fail("watch %s: %w", resource.String(), s.error());

  const auto on_line = [&](std::string_view line) -> base::Status {
    json event = json::parse(line, nullptr, false);
    // The is_object test must come first, because indexing an array or a text by key would throw.
    // A missing member reads as null and fails its type test.
    if (!event.is_object() || !event["type"].is_string() || !event["object"].is_object()) {
      return Fail("watch %s: malformed event", resource.String());
    }
    WatchEvent out{event["type"].get<std::string>(), std::move(event["object"])};
    if (out.type == "ERROR") {
      // An ERROR event arrives inside a stream that began with status 200, and its object is a
      // Status. Wrapping it as a response lets NewStatusError extract message and reason. Without
      // an integer `code` it counts as 410, so IsGone holds and the caller can list again.
      HttpResponse status{410, out.object.dump()};
      if (auto code = out.object.find("code");
          code != out.object.end() && code->is_number_integer()) {
        status.status = code->get<int>();
      }
      return Fail(NewStatusError(status));
    }
    return on_event(std::move(out));
  };
  Result<HttpResponse> response =
      transport_->Stream(ctx, {"GET", path, "", ""}, on_line, kMaxWatchLine);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return Fail(NewStatusError(*response));
  // The stream ended without an error, for example after timeoutSeconds; a caller that wants
  // further events has to start another watch.
  return base::Ok();
}

}  // namespace morwick::kube
