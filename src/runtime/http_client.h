// Outgoing HTTP and HTTPS requests: one small transport over libcurl that every
// client of the system (control-plane clients, key-set fetchers) goes through.
//
// A call sends one request and buffers the whole answer (up to a size cap). It never
// blocks past the deadline of its context and returns promptly once the context is
// cancelled. Connections are kept and reused across calls of the same client.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "runtime/http.h"

namespace morwick::runtime {

struct ClientRequest {
  // "GET", "POST", ...; empty means "GET".
  std::string method;
  // An absolute http:// or https:// URL.
  std::string url;
  // Sent as given; names or values holding CR, LF or NUL are refused.
  HttpHeaders headers;
  // Sent when not empty (and always for POST, PUT and PATCH).
  std::string body;
};

struct ClientResponse {
  int status = 0;
  HttpHeaders headers;
  // The (decompressed) body, at most HttpClientOptions::max_response_body bytes.
  std::string body;
  // The server sent more than max_response_body bytes; `body` holds the first ones
  // and the rest was not read.
  bool body_truncated = false;
  // The request went over a connection kept from an earlier call.
  bool reused_connection = false;
};

// Why a call failed before a complete response arrived; carried as the kind of the
// returned error (Error::As<TransportError>()). A context that ended is reported as
// the context's own error (base::Canceled() or base::DeadlineExceeded()) instead.
struct TransportError {
  enum class Reason {
    kOther,                 // connection refused or reset, DNS, TLS alert, truncated body, ...
    kUntrustedCertificate,  // the server's certificate did not verify
    kUnsupportedScheme,     // the URL is neither http nor https
    kTooManyRedirects,      // more redirects than max_redirects
    kInvalidHeader,         // a request header could not be sent as given
  };
  Reason reason = Reason::kOther;
};

struct HttpClientOptions {
  // PEM certificates that are the only trusted roots. Empty: the system trust store,
  // found through OpenSSL's default verify paths (so SSL_CERT_FILE and SSL_CERT_DIR
  // apply as for every OpenSSL program).
  std::string root_pem;
  // TLS 1.2 is the minimum unless this asks for 1.3 (771 TLS 1.2, 772 TLS 1.3).
  int min_tls_version = 771;
  // Let the server ask for renegotiation (TLS 1.2); refused when false.
  bool allow_renegotiation = false;
  base::Duration connect_timeout = std::chrono::seconds(30);
  base::Duration keep_alive = std::chrono::seconds(30);
  base::Duration expect_continue_timeout = std::chrono::seconds(1);
  // Connections kept open between calls, and how long an unused one is kept.
  int max_idle_connections = 100;
  base::Duration idle_connection_timeout = std::chrono::seconds(90);
  // Largest response body kept; bytes beyond it are not read (see body_truncated).
  size_t max_response_body = 10 << 20;
  // Redirects followed (to http or https URLs only); more fail with kTooManyRedirects.
  int max_redirects = 10;
  // Proxies come from the environment (http_proxy, HTTPS_PROXY, NO_PROXY, ...) unless
  // this is set ("" in an optional: no proxy at all).
  std::optional<std::string> proxy;
};

// Sends requests. Thread safety: implementations are safe for concurrent use.
class HttpRoundTripper {
 public:
  virtual ~HttpRoundTripper() = default;
  // Sends `request` and returns the response, whatever its status code. Fails with a
  // TransportError kind, or with the context's error once `ctx` is done.
  virtual base::Result<ClientResponse> RoundTrip(const base::Context& ctx,
                                                 const ClientRequest& request) = 0;
};

// The libcurl transport. One network task per client drives every transfer; calls
// block only their own caller. Destroying the client fails calls still running.
// Fails when the options cannot be applied (unreadable root PEM).
base::Result<std::shared_ptr<HttpRoundTripper>> NewHttpClient(const HttpClientOptions& options);

}  // namespace morwick::runtime
