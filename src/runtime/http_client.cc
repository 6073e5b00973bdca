/*
 * Sends HTTP requests through libcurl's multi interface: callers block on their own call while one
 * thread drives the transfers. RoundTrip configures an easy handle, queues the call on the
 * engine's mutex-guarded list, wakes the thread and waits on the call's condition variable. The
 * thread adds new handles, drops cancelled ones, and completes a call only once its handle is off
 * the multi handle; the caller then turns the result into a response or an error. Calls and engine
 * are held by shared pointers, because a cancellation callback may still run after RoundTrip has
 * returned.
 */
#include "runtime/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/openssl.h"

namespace morwick::runtime {
namespace {

using base::Fail;

constexpr size_t kMaxResponseHeaderBytes = 1 << 20;

// Rounds down to whole milliseconds but never below 1, because libcurl takes 0 as "no limit" or
// "use the default". 400 microseconds becomes 0 and then 1, and a deadline already passed, which
// gives a negative span, also becomes 1.
long Millis(base::Duration d) {
  return static_cast<long>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// RFC 9110 token characters.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The set of forbidden value bytes is given its length of 3, since otherwise the NUL would end the
// literal and only CR and LF would be searched for.
base::Status CheckHeaders(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (name.empty() || !std::ranges::all_of(name, IsTokenChar)) {
      return std::unexpected(
          base::Error::WithKind(base::Sprintf("invalid header field name %q", name),
                                TransportError{TransportError::Reason::kInvalidHeader}));
    }
    // The value is left out of the message: headers carry credentials.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(
          base::Error::WithKind(base::Sprintf("invalid header field value for %q", name),
                                TransportError{TransportError::Reason::kInvalidHeader}));
    }
  }
  return {};
}

TransportError::Reason ReasonOf(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return TransportError::Reason::kUntrustedCertificate;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return TransportError::Reason::kUnsupportedScheme;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportError::Reason::kTooManyRedirects;
    default:
      return TransportError::Reason::kOther;
  }
}

// One request in flight. The caller owns the easy handle; the network task drives it
// between being added and `done`.
struct Call {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  size_t max_body = 0;
  size_t header_bytes = 0;
  ClientResponse response;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;      // guarded by mu
  bool canceled = false;  // guarded by mu: stopped because the caller's context ended
  bool closed = false;    // guarded by mu: stopped because the client was destroyed
  // Written under mu before done is set, so Finish may read it without the lock once the wait has
  // ended.
  CURLcode code = CURLE_OK;

  // The handle must have left the multi handle by now. The header list is freed second, because
  // the handle refers to it until it is cleaned up.
  ~Call() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  // The first outcome wins and later ones are dropped. For a cancel or a close the code stays
  // CURLE_OK, which is why Finish looks at the flags before the code.
  void Complete(CURLcode result, bool by_cancel, bool by_close) {
    std::lock_guard lock(mu);
    if (done) return;
    code = result;
    canceled = by_cancel;
    closed = by_close;
    done = true;
    cv.notify_all();
  }

  // Returning fewer bytes than were offered makes libcurl fail the transfer with
  // CURLE_WRITE_ERROR. The stored body never exceeds max_body, so the subtraction cannot wrap.
  // With a cap of 10 and 8 bytes held, a block of 5 finds room for 2: those are kept and the
  // transfer stops, while a body of exactly 10 bytes is not marked as cut.
  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    Call* call = static_cast<Call*>(self);
    const size_t len = size * n;
    const size_t room = call->max_body - call->response.body.size();
    if (len > room) {
      call->response.body.append(data, room);
      call->response.body_truncated = true;
      return 0;  // stops the transfer
    }
    call->response.body.append(data, len);
    return len;
  }

  // libcurl calls this once per complete header line. Going over the byte cap returns 0 and fails
  // the call; the count runs on across redirects, although the parsed headers start afresh with
  // each status line.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    Call* call = static_cast<Call*>(self);
    const size_t len = size * n;
    call->header_bytes += len;
    if (call->header_bytes > kMaxResponseHeaderBytes) return 0;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new header block (after a redirect or an interim response).
      call->response.headers = HttpHeaders();
      return len;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    call->response.headers.Add(line.substr(0, colon), std::string(value));
    return len;
  }
};

// The multi handle and the hand-over lists between callers and the network task.
// Shared with context callbacks, which may run after the client is gone.
struct Engine {
  CURLM* multi = nullptr;
  std::mutex mu;
  std::vector<std::shared_ptr<Call>> incoming;  // guarded by mu
  std::vector<std::shared_ptr<Call>> cancels;   // guarded by mu
  bool stopping = false;                        // guarded by mu

  ~Engine() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void Cancel(const std::shared_ptr<Call>& call) {
    {
      std::lock_guard lock(mu);
      cancels.push_back(call);
    }
    curl_multi_wakeup(multi);
  }
};

// Runs on the network task while libcurl sets up a TLS connection. The options pointer refers to
// the client's own const options_, which outlive the joined thread. A return other than CURLE_OK
// fails the connection with that code.
int OnSslContext(CURL*, void* ssl_ctx, void* options_ptr) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* options = static_cast<const HttpClientOptions*>(options_ptr);
  if (options->root_pem.empty() && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    base::ClearOpenSSLErrors();
    return CURLE_SSL_CACERT_BADFILE;
  }
  if (!options->allow_renegotiation) SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return CURLE_OK;
}

class CurlClient : public HttpRoundTripper {
 public:
  // The multi handle is set up before the thread starts, because the thread then uses it without a
  // lock. Multiplexing lets concurrent calls to one host share an HTTP/2 connection.
  explicit CurlClient(HttpClientOptions options)
      : options_(std::move(options)), engine_(std::make_shared<Engine>()) {
    engine_->multi = curl_multi_init();
    curl_multi_setopt(engine_->multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(options_.max_idle_connections));
    curl_multi_setopt(engine_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    worker_ = std::thread([this] { Run(); });
  }

  // Setting the flag under the lock closes the hand-over: a call queued earlier is seen by the
  // thread's last round and a later one is refused in RoundTrip, so no caller is left waiting. The
  // join comes before options_ and the engine reference go away.
  ~CurlClient() override {
    {
      std::lock_guard lock(engine_->mu);
      engine_->stopping = true;
    }
    curl_multi_wakeup(engine_->multi);
    worker_.join();
  }

  base::Result<ClientResponse> RoundTrip(const base::Context& ctx,
                                         const ClientRequest& request) override {
    if (std::optional<base::Error> err = ctx.Err()) return std::unexpected(*err);
    if (base::Status s = CheckHeaders(request.headers); !s) return std::unexpected(s.error());
    auto call = std::make_shared<Call>();
    if (base::Status s = Prepare(ctx, request, *call); !s) return std::unexpected(s.error());
    {
      std::lock_guard lock(engine_->mu);
      if (engine_->stopping) return Fail("http client is closed");
      engine_->incoming.push_back(call);
    }
    curl_multi_wakeup(engine_->multi);
    // Registered after the call was queued, so a cancel entry cannot precede its call; Run takes
    // both lists under one lock and adds before it cancels. The callback holds the engine and the
    // call itself, so one that runs late finds both alive and no active transfer to drop.
    base::AfterDoneRegistration on_done =
        ctx.AfterDone([engine = engine_, call] { engine->Cancel(call); });
    {
      std::unique_lock lock(call->mu);
      call->cv.wait(lock, [&] { return call->done; });
    }
    on_done.Stop();
    return Finish(ctx, *call);
  }

 private:
  // Gives the handle pointers into the call, the client's options and the request body, so these
  // must stay in place until the transfer is off the multi handle. RoundTrip ensures that by
  // waiting for completion.
  base::Status Prepare(const base::Context& ctx, const ClientRequest& request, Call& call) {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return Fail("failed to create an http transfer");
    call.easy = easy;
    call.max_body = options_.max_response_body;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &call);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, call.error_buffer);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(
        easy, CURLOPT_SSLVERSION,
        options_.min_tls_version >= 772 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.root_pem.empty()) {
      // Trust comes from OpenSSL's default paths, set in OnSslContext.
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    } else {
      curl_blob roots{const_cast<char*>(options_.root_pem.data()), options_.root_pem.size(),
                      CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &options_);
    if (options_.proxy) curl_easy_setopt(easy, CURLOPT_PROXY, options_.proxy->c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connect_timeout));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    const long keep_alive = std::max<long>(
        1, std::chrono::duration_cast<std::chrono::seconds>(options_.keep_alive).count());
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keep_alive);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keep_alive);
    curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, Millis(options_.expect_continue_timeout));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           options_.idle_connection_timeout)
                                           .count()));
    if (std::optional<std::chrono::steady_clock::time_point> deadline = ctx.Deadline()) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                       Millis(*deadline - std::chrono::steady_clock::now()));
    }

    const std::string method = request.method.empty() ? "GET" : request.method;
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      // A GET with a body gets here too: it sends the body and restores its method name through
      // CURLOPT_CUSTOMREQUEST, since POSTFIELDS alone would make it a POST. A DELETE without a
      // body sets only the name, and an empty PUT still announces a length of 0.
      const bool carries_body =
          !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
      if (carries_body) {
        // The size is given explicitly because the body may hold NUL bytes, at which libcurl would
        // otherwise stop counting.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      }
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    for (const auto& [name, value] : request.headers.fields()) {
      // libcurl reads "Name:" as an order to drop the header, so an empty value is written as
      // "Name;", which it sends as a header with nothing after the colon.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      call.header_list = curl_slist_append(call.header_list, line.c_str());
    }
    // libcurl adds these unless told not to; requests carry only what the caller set.
    if (!request.headers.Has("Accept")) {
      call.header_list = curl_slist_append(call.header_list, "Accept:");
    }
    if (!request.headers.Has("Content-Type")) {
      call.header_list = curl_slist_append(call.header_list, "Content-Type:");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, call.header_list);
    // Compressed answers are asked for and decoded only when the caller did not choose
    // an encoding itself.
    if (!request.headers.Has("Accept-Encoding")) {
      curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Call::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, Call::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &call);
    return {};
  }

  base::Result<ClientResponse> Finish(const base::Context& ctx, Call& call) {
    if (call.closed) return Fail("http client is closed");
    // A time-out counts as the context's own only if the context is done. A connect time-out long
    // before the deadline falls through and is reported as a transport error.
    if (call.canceled || (call.code == CURLE_OPERATION_TIMEDOUT && ctx.Done())) {
      return std::unexpected(ctx.Err().value_or(base::DeadlineExceeded()));
    }
    // libcurl's own time-out was set from the deadline and may fire a moment early.
    if (call.code == CURLE_OPERATION_TIMEDOUT && ctx.Deadline() &&
        std::chrono::steady_clock::now() >= *ctx.Deadline() - std::chrono::milliseconds(20)) {
      return std::unexpected(base::DeadlineExceeded());
    }
    long status = 0;
    curl_easy_getinfo(call.easy, CURLINFO_RESPONSE_CODE, &status);
    // OnBody's stop at the size cap is a success with a shortened body; a write error without that
    // flag, such as the one from OnHeader's byte cap, stays a failure.
    const bool body_cut = call.code == CURLE_WRITE_ERROR && call.response.body_truncated;
    if (call.code != CURLE_OK && !body_cut) {
      const std::string text =
          call.error_buffer[0] != '\0' ? call.error_buffer : curl_easy_strerror(call.code);
      return std::unexpected(base::Error::WithKind(text, TransportError{ReasonOf(call.code)}));
    }
    long new_connections = 0;
    curl_easy_getinfo(call.easy, CURLINFO_NUM_CONNECTS, &new_connections);
    call.response.status = static_cast<int>(status);
    call.response.reused_connection = new_connections == 0;
    return std::move(call.response);
  }

  // The network task: adds new transfers, drops cancelled ones, drives the rest.
  void Run() {
    CURLM* multi = engine_->multi;
    std::map<CURL*, std::shared_ptr<Call>> active;
    auto remove = [&](CURL* easy) {
      curl_multi_remove_handle(multi, easy);
      active.erase(easy);
    };
    while (true) {
      std::vector<std::shared_ptr<Call>> incoming;
      std::vector<std::shared_ptr<Call>> cancels;
      bool stopping = false;
      {
        std::lock_guard lock(engine_->mu);
        incoming.swap(engine_->incoming);
        cancels.swap(engine_->cancels);
        stopping = engine_->stopping;
      }
      for (auto& call : incoming) {
        if (stopping) {
          call->Complete(CURLE_OK, false, true);
          continue;
        }
        active[call->easy] = call;
        curl_multi_add_handle(multi, call->easy);
      }
      for (auto& call : cancels) {
        if (auto it = active.find(call->easy); it != active.end() && it->second == call) {
          // Removal comes before Complete here and below: completing wakes the caller, which then
          // reads the handle and may free it.
          remove(call->easy);
          call->Complete(CURLE_OK, true, false);
        }
      }
      if (stopping) {
        // Walks a copy, since remove erases from active.
        for (auto& [easy, call] : std::map(active)) {
          remove(easy);
          call->Complete(CURLE_OK, false, true);
        }
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // Handle and result are copied out first, because removing the handle invalidates msg.
        CURL* easy = msg->easy_handle;
        const CURLcode result = msg->data.result;
        auto it = active.find(easy);
        if (it == active.end()) continue;
        std::shared_ptr<Call> call = it->second;
        remove(easy);
        call->Complete(result, false, false);
      }
      // Sleeps until there is network activity, a libcurl timer or a wake-up, at most one second.
      // A wake-up sent before this call is remembered and ends it at once, so work queued during
      // the round is not delayed.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  const HttpClientOptions options_;
  std::shared_ptr<Engine> engine_;
  std::thread worker_;
};

// Reports a PEM text without any certificate when the client is built instead of at the first TLS
// handshake. Reading goes on until it fails, and running out of text is a failure too, so the
// error it leaves behind is cleared.
base::Status CheckRoots(const std::string& pem) {
  base::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int count = 0;
  while (base::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) ++count;
  base::ClearOpenSSLErrors();
  if (count == 0) return Fail("no certificate found in the trusted root PEM");
  return {};
}

}  // namespace

base::Result<std::shared_ptr<HttpRoundTripper>> NewHttpClient(const HttpClientOptions& options) {
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!options.root_pem.empty()) {
    if (base::Status s = CheckRoots(options.root_pem); !s) return std::unexpected(s.error());
  }
  return std::make_shared<CurlClient>(options);
}

}  // namespace morwick::runtime
