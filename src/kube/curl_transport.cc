/*
 * Carries HTTP requests to the API server over libcurl. Do and Stream differ in the Sink they
 * prepare: one gathers the whole body, the other hands out lines as they arrive. Both go through
 * Perform, which sets up a new handle, adds credentials and TLS settings, and drives the transfer
 * in a loop that the context can interrupt. NewCurlTransport checks the host first and, when a TLS
 * server name is set, rewrites the URL so that the name is verified while the connection still
 * goes to the host.
 */
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "kube/transport.h"

namespace morwick::kube {
namespace {

using base::Fail;
using base::Result;

// 64 MiB for a buffered body; a stream replaces it with the caller's max_line.
constexpr size_t kMaxResponseSize = 64 << 20;
constexpr size_t kMaxTokenFileSize = 1 << 20;
constexpr long kConnectTimeoutMs = 10000;

// call_once lets concurrent first requests share one initialisation, which has to finish before
// any handle is created.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets a context callback wake a curl_multi_poll without racing the handle's clean-up.
struct Waker {
  // Held during the wake-up itself, so Detach waits for one in progress and later ones find a null
  // handle.
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// Collects the body; in streaming mode splits it into lines for the callback.
struct Sink {
  // The state of one transfer, written by libcurl's callback and read by Perform afterwards. A
  // stop requested by the sink leaves its reason in `failure`.
  bool streaming = false;
  size_t max_size = kMaxResponseSize;
  std::string data;
  const std::function<base::Status(std::string_view)>* on_line = nullptr;
  std::optional<base::Error> failure;
  CURL* easy = nullptr;

  size_t Write(const char* ptr, size_t n) {
    if (streaming) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      // Just a 200 answer is split into lines. Other statuses are gathered below, so that the
      // caller gets the error body whole.
      if (status == 200) return Lines(ptr, n);
    }
    if (data.size() + n > max_size) {
      failure = base::Errorf("response body larger than %d bytes", max_size);
      // Returning fewer bytes than were offered makes libcurl abort the transfer; Perform then
      // reports `failure`.
      return 0;
    }
    data.append(ptr, n);
    return n;
  }

  // Network chunks need not end at line ends, so the unfinished tail stays in `data` for the next
  // call. With chunks "A\nB" and "C\n", the first call delivers "A" and keeps "B"; the second
  // delivers "BC". Empty lines are skipped. The view passed to on_line points into `data` and is
  // valid just during that call.
  size_t Lines(const char* ptr, size_t n) {
    data.append(ptr, n);
    size_t start = 0;
    for (size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(data.data() + start, nl - start);
      if (line.empty()) continue;
      if (base::Status s = (*on_line)(line); !s) {
        failure = s.error();
        return 0;
      }
    }
    data.erase(0, start);
    // Checked after the complete lines are removed, so the limit applies to the unfinished tail
    // and not to the whole stream.
    if (data.size() > max_size) {
      failure = base::Errorf("stream line longer than %d bytes", max_size);
      return 0;
    }
    return n;
  }
};

size_t WriteCallback(char* ptr, size_t size, size_t nmemb, void* user) {
  return static_cast<Sink*>(user)->Write(ptr, size * nmemb);
}

// Owns a curl_slist. libcurl keeps the pointer and does not copy the list, so an Slist must
// outlive the transfer that uses it.
struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Calls share nothing but const members; each Perform has its own handles, so connections are not
// reused between requests.
class CurlTransport : public Transport {
 public:
  CurlTransport(RestConfig config, std::string user_agent, std::string base_url,
                std::string connect_to)
      : config_(std::move(config)),
        user_agent_(std::move(user_agent)),
        base_url_(std::move(base_url)),
        connect_to_(std::move(connect_to)) {}

  Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& request,
                          base::Duration timeout) override {
    Sink sink;
    return Perform(ctx, request, timeout, sink);
  }

  Result<HttpResponse> Stream(const base::Context& ctx, const HttpRequest& request,
                              const std::function<base::Status(std::string_view)>& on_line,
                              size_t max_line) override {
    Sink sink;
    sink.streaming = true;
    sink.on_line = &on_line;
    sink.max_size = max_line;
    // Zero means no overall time limit, as a watch may stay open for minutes.
    return Perform(ctx, request, base::Duration::zero(), sink);
  }

 private:
  // Runs one transfer to its end or until `ctx` ends. HTTP error statuses are returned as
  // responses; an error result means that the exchange itself failed or was cut short.
  Result<HttpResponse> Perform(const base::Context& ctx, const HttpRequest& request,
                               base::Duration timeout, Sink& sink) {
    GlobalInit();
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return Fail("unable to create an HTTP handle");
    sink.easy = easy;
    Slist headers;
    std::string token;
    if (Result<std::string> t = BearerToken(); !t) {
      curl_easy_cleanup(easy);
      return std::unexpected(t.error());
    } else {
      token = std::move(*t);
    }
    // An empty token sends no Authorization header. The list keeps its own copy of the line, so
    // both local strings can be wiped at once.
    if (!token.empty()) {
      std::string line = "Authorization: Bearer " + token;
      headers.Add(line);
      OPENSSL_cleanse(line.data(), line.size());
      OPENSSL_cleanse(token.data(), token.size());
    }
    headers.Add("Accept: application/json");
    if (!request.body.empty()) {
      headers.Add("Content-Type: " +
                  (request.content_type.empty() ? "application/json" : request.content_type));
    }
    AddImpersonation(headers);

    const std::string url = base_url_ + request.path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "GET") curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // CUSTOMREQUEST changes just the verb; POSTFIELDS is what makes libcurl send a body. The three
    // writing methods set it even when the body is empty. libcurl does not copy the bytes, so
    // request.body must stay unchanged until the transfer ends.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent_.c_str());
    // Keeps libcurl from using signals for timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    if (timeout > base::Duration::zero()) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    Slist connect_to;
    if (!connect_to_.empty()) {
      connect_to.Add(connect_to_);
      curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.list);
    }
    ConfigureTls(easy);
    if (!config_.username.empty() || !config_.password.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(easy, CURLOPT_USERNAME, config_.username.c_str());
      curl_easy_setopt(easy, CURLOPT_PASSWORD, config_.password.c_str());
    }

    // The multi interface is used for a single transfer because its poll can be woken from another
    // thread when the context ends.
    CURLM* multi = curl_multi_init();
    curl_multi_add_handle(multi, easy);
    // Shared with the callback, so the Waker outlives this frame if the callback still holds it.
    auto waker = std::make_shared<Waker>();
    waker->multi = multi;
    base::AfterDoneRegistration registration = ctx.AfterDone([waker] { waker->Wake(); });
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!ctx.Done()) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        finished = true;
        break;
      }
      if (running == 0) {
        int left = 0;
        // No transfer is running any more; its outcome, success or failure, is in the message
        // queue.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        finished = true;
        break;
      }
      // Waits for socket activity, a wake-up or at most one second. A wake-up sent just before
      // this call is not lost: it makes the poll return at once.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    registration.Stop();
    // Must come before curl_multi_cleanup, or a late callback could wake a handle that is already
    // freed.
    waker->Detach();
    long status = 0;
    // Read while the easy handle still exists. The handles are then released in libcurl's order:
    // detach the easy handle, free the multi handle, free the easy handle.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);

    if (!finished) {
      // The context ended: a stream ends normally, a plain request fails.
      if (sink.streaming && status == 200) return HttpResponse{200, {}};
      return Fail("%s %s: %w", request.method, request.path, *ctx.Err());
    }
    // Tested before `result`, because a sink that stops the transfer shows up there as a general
    // write error.
    if (sink.failure) return Fail("%s %s: %w", request.method, request.path, *sink.failure);
    if (result != CURLE_OK) {
      return Fail("%s %s: %s", request.method, request.path, curl_easy_strerror(result));
    }
    HttpResponse response;
    response.status = static_cast<int>(status);
    // The body of a 200 stream has already gone to on_line; what remains in the sink is not
    // returned.
    if (!(sink.streaming && status == 200)) response.body = std::move(sink.data);
    return response;
  }

  // A token file takes precedence over the fixed token and is read again for each request, so a
  // rotated token is picked up without a restart. Trailing line ends and spaces are cut, as they
  // do not belong in a header: "abc\r\n" becomes "abc".
  Result<std::string> BearerToken() const {
    if (config_.bearer_token_file.empty()) return config_.bearer_token;
    Result<std::string> content = base::ReadFile(config_.bearer_token_file, kMaxTokenFileSize);
    if (!content) return Fail("unable to read the bearer token file: %w", content.error());
    std::string token = std::move(*content);
    while (!token.empty() &&
           (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
      token.pop_back();
    }
    return token;
  }

  // Groups and extra values with several entries become repeated headers, one per value.
  void AddImpersonation(Slist& headers) const {
    const Impersonation& imp = config_.impersonate;
    if (!imp.user_name.empty()) headers.Add("Impersonate-User: " + imp.user_name);
    if (!imp.uid.empty()) headers.Add("Impersonate-Uid: " + imp.uid);
    for (const std::string& group : imp.groups) headers.Add("Impersonate-Group: " + group);
    for (const auto& [key, values] : imp.extra) {
      for (const std::string& value : values)
        headers.Add("Impersonate-Extra-" + key + ": " + value);
    }
  }

  // `insecure` takes precedence over ca_data and turns off both the chain and the host name check.
  // With neither set, libcurl's default trust store applies.
  void ConfigureTls(CURL* easy) {
    if (config_.insecure) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!config_.ca_data.empty()) {
      // NOCOPY leaves the bytes in config_, which lives as long as the transport. The curl_blob
      // structs may be locals because libcurl copies them when the option is set.
      curl_blob ca{const_cast<char*>(config_.ca_data.data()), config_.ca_data.size(),
                   CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
    }
    if (!config_.cert_data.empty()) {
      curl_blob cert{const_cast<char*>(config_.cert_data.data()), config_.cert_data.size(),
                     CURL_BLOB_NOCOPY};
      curl_blob key{const_cast<char*>(config_.key_data.data()), config_.key_data.size(),
                    CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
      curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
    }
  }

  const RestConfig config_;
  const std::string user_agent_;
  // request.path is appended as it is, and trailing slashes are already removed.
  const std::string base_url_;
  // In CURLOPT_CONNECT_TO form, name:port:address:port; empty when no redirection is needed.
  const std::string connect_to_;
};

}  // namespace

Result<std::shared_ptr<Transport>> NewCurlTransport(const RestConfig& config,
                                                    std::string user_agent) {
  std::string host = config.host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  const bool https = host.starts_with("https://");
  if (!https && !host.starts_with("http://")) {
    return Fail("host %q must be an http or https URL", config.host);
  }
  std::string connect_to;
  if (!config.tls_server_name.empty() && https) {
    // Verify the certificate for the configured name while connecting to the host.
    const size_t start = 8;
    const size_t slash = host.find('/', start);
    const std::string authority = host.substr(start, slash - start);
    const std::string rest = slash == std::string::npos ? "" : host.substr(slash);
    std::string address = authority;
    std::string port = "443";
    const size_t colon = authority.rfind(':');
    // A colon followed by a bracket belongs to an IPv6 literal and not to a port: "[a::b]" keeps
    // 443, while "[a::b]:6443" gives 6443.
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
      address = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    // With authority "api:6443" and server name "kube", this gives "kube:6443:api:6443": the URL
    // names kube, and the connection goes to api.
    connect_to = config.tls_server_name + ":" + port + ":" + address + ":" + port;
    host = "https://" + config.tls_server_name + ":" + port + rest;
  }
  return std::shared_ptr<Transport>(std::make_shared<CurlTransport>(
      config, std::move(user_agent), std::move(host), std::move(connect_to)));
}

}  // namespace morwick::kube
