#include "fakes/kube/api_server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <list>
#include <map>

#include "base/base64.h"
#include "base/format.h"
#include "fakes/kube/discovery.h"
#include "fakes/kube/protobuf.h"
#include "testing/throwaway_cert.h"

namespace morwick::fakes::kube {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using morwick::kube::Resource;
using nlohmann::json;
using SslStream = beast::ssl_stream<tcp::socket>;

// Applies to a watch that gives no timeoutSeconds.
constexpr auto kDefaultWatchTimeout = std::chrono::minutes(30);

std::string RandomToken() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  return base::HexEncode(std::span<const uint8_t>(bytes, sizeof bytes));
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two more characters: "%41" becomes "A", while a cut-off "%4" at the end is
    // copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// A key without "=" maps to an empty value and a repeated key keeps its last one:
// "watch&limit=1&limit=5" gives watch "" and limit "5".
std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    out[Unescape(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
  }
  return out;
}

// Cuts at the slashes first and decodes each segment afterwards, so an encoded slash (%2F) stays
// inside its segment. Empty segments are left out: "/api/v1/secrets/" gives "api", "v1",
// "secrets".
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty()) out.push_back(Unescape(seg));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// What a resource path names.
struct Target {
  const Resource* resource = nullptr;
  std::string ns;
  std::string name;
  std::string subresource;
};

// "/api/v1/namespaces/dev/secrets/db" yields the namespace "dev", the resource "secrets" and the
// name "db", with an empty group because the path starts with "api". "/apis/G/V/..." takes the
// group from its second segment. An unknown resource gives nullopt, which Handle answers with 404.
std::optional<Target> ParseTarget(const std::vector<std::string>& segs) {
  size_t i;
  std::string group, version;
  if (segs.size() >= 2 && segs[0] == "api") {
    version = segs[1];
    i = 2;
  } else if (segs.size() >= 3 && segs[0] == "apis") {
    group = segs[1];
    version = segs[2];
    i = 3;
  } else {
    return std::nullopt;
  }
  Target t;
  if (i + 1 < segs.size() && segs[i] == "namespaces") {
    t.ns = segs[i + 1];
    i += 2;
  }
  if (i >= segs.size()) return std::nullopt;
  t.resource = FindResource(group, version, segs[i]);
  if (t.resource == nullptr) return std::nullopt;
  if (i + 1 < segs.size()) t.name = segs[i + 1];
  if (i + 2 < segs.size()) t.subresource = segs[i + 2];
  // Nothing may follow the subresource, so a longer path is refused rather than cut short.
  if (i + 3 < segs.size()) return std::nullopt;
  return t;
}

}  // namespace

struct ApiServer::Impl {
  ApiServerOptions options;
  std::shared_ptr<Store> store;
  std::string token;
  testing::ThrowawayCert cert;
  // Declared before the acceptor and the connections and so destroyed after them: their sockets
  // refer to this context.
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread accept_thread;

  struct Conn {
    explicit Conn(tcp::socket socket, asio::ssl::context& ssl) : stream(std::move(socket), ssl) {}
    SslStream stream;
    std::thread thread;
    // Set by the connection's thread as its last act, so that AcceptLoop can join it without
    // waiting for a client.
    std::atomic<bool> done{false};
  };
  // Guards `conns`, which the accept thread fills and prunes and Stop empties.
  std::mutex mu;
  std::list<std::shared_ptr<Conn>> conns;
  std::atomic<bool> stopping{false};
  // Each watch copies this when it starts and ends once the value differs, so one increment drops
  // the watches then running and leaves later ones alone.
  std::atomic<uint64_t> drop_epoch{0};
  std::mutex fail_mu;
  int fail_count = 0;  // guarded by fail_mu, like the three below
  int fail_code = 500;
  std::string fail_method;
  std::string fail_path_prefix;
  std::atomic<int64_t> latency_ns{0};
  std::mutex rules_mu;
  std::vector<AccessRule> rules;  // guarded by rules_mu
  mutable std::mutex calls_mu;
  std::vector<std::pair<std::string, std::string>> calls;

  // Each step runs only if the ones before it succeeded, so `ec` holds the first error. Port 0
  // lets the system choose; Start reads the choice back from the acceptor. Address reuse matters
  // for Restart, which binds the same port again while old connections may still linger in the TCP
  // stack.
  base::Status Listen(int port) {
    beast::error_code ec;
    acceptor = std::make_unique<tcp::acceptor>(io);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(port));
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail("unable to listen on 127.0.0.1:%d: %s", port, ec.message());
    // Must come before the thread starts: after a Stop the flag is still true, and AcceptLoop
    // would return at once.
    stopping = false;
    accept_thread = std::thread([this] { AcceptLoop(); });
    return base::Ok();
  }

  void AcceptLoop() {
    while (!stopping) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor->accept(socket, ec);
      if (ec) {
        // Stop shuts the listening socket down to make a blocked accept fail; with the flag set,
        // that error ends the loop. Other errors are retried.
        if (stopping) return;
        continue;
      }
      std::lock_guard lock(mu);
      if (stopping) return;
      // Finished connections are joined and removed here, when the next one arrives. Until then
      // their entries keep the sockets open, so the handles that Stop shuts down are still valid.
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          (*it)->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      auto conn = std::make_shared<Conn>(std::move(socket), ssl);
      // The thread holds its own reference to the connection, which therefore outlives Serve even
      // after the list has let go of it.
      conn->thread = std::thread([this, conn] {
        Serve(*conn);
        conn->done = true;
      });
      conns.push_back(std::move(conn));
    }
  }

  // The order matters. The flag is set before anything is woken, so that whoever wakes sees it.
  // The accept thread is joined before the list is taken, so no connection can be added afterwards
  // and missed. Shutting the sockets down then ends blocked reads and writes, which lets the last
  // joins finish. A second call finds no acceptor, no running thread and an empty list, so the
  // destructor may follow an explicit Stop.
  void Stop() {
    stopping = true;
    store->Wake();
    if (acceptor) ::shutdown(acceptor->native_handle(), SHUT_RDWR);
    if (accept_thread.joinable()) accept_thread.join();
    std::list<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(mu);
      for (auto& c : conns) ::shutdown(c->stream.next_layer().native_handle(), SHUT_RDWR);
      all.swap(conns);
    }
    for (auto& c : all) c->thread.join();
    if (acceptor) {
      beast::error_code ec;
      acceptor->close(ec);
      acceptor.reset();
    }
  }

  void Serve(Conn& conn) {
    beast::error_code ec;
    conn.stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    // Lives across requests because a read may already take in bytes of the next one; a buffer per
    // request would lose them. The parser, in contrast, serves for a single message.
    beast::flat_buffer buffer;
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      // 64 << 20 is 67,108,864 bytes (64 MiB); a larger body makes the read fail, which ends the
      // connection without an answer.
      parser.body_limit(64 << 20);
      http::read(conn.stream, buffer, parser, ec);
      if (ec) return;
      http::request<http::string_body> req = parser.release();
      if (!Handle(conn, req) || !req.keep_alive()) break;
    }
    conn.stream.shutdown(ec);
  }

  bool Send(Conn& conn, const http::request<http::string_body>& req, const Reply& reply) {
    http::response<http::string_body> res{static_cast<http::status>(reply.code), req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = reply.body.dump();
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    res.prepare_payload();
    beast::error_code ec;
    http::write(conn.stream, res, ec);
    return !ec;
  }

  // The status code of an injected failure for this call, or 0 when it is answered.
  int TakeFailure(std::string_view method, std::string_view path) {
    std::lock_guard lock(fail_mu);
    // An empty method or prefix matches everything. Only a matching call uses up the count: after
    // FailNext(2, 503, "GET", "/api/v1"), a POST in between is answered normally and two failing
    // GETs remain.
    if (fail_count == 0 || (!fail_method.empty() && method != fail_method) ||
        !path.starts_with(fail_path_prefix)) {
      return 0;
    }
    --fail_count;
    return fail_code;
  }

  bool Authorized(const http::request<http::string_body>& req) const {
    const std::string expected = "Bearer " + token;
    const auto header = req[http::field::authorization];
    // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
    // both sides; its running time doesn't depend on where they differ.
    return header.size() == expected.size() &&
           CRYPTO_memcmp(header.data(), expected.data(), expected.size()) == 0;
  }

  // Answers one request; false ends the connection.
  bool Handle(Conn& conn, http::request<http::string_body>& req) {
    // Delays every request, the health checks and refused ones included, before anything else is
    // looked at.
    if (const int64_t ns = latency_ns; ns > 0)
      std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    const std::string target(req.target());
    const size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    const auto query =
        ParseQuery(q == std::string::npos ? "" : std::string_view(target).substr(q + 1));
    const std::string method(req.method_string());
    // Answered ahead of the token check, so a client can probe the server without credentials.
    if (path == "/version" || path == "/healthz" || path == "/readyz" || path == "/livez") {
      return Send(conn, req, {200, path == "/version" ? VersionDocument() : json("ok")});
    }
    if (!Authorized(req)) return Send(conn, req, StatusReply(401, "Unauthorized", "Unauthorized"));
    const std::vector<std::string> segs = Split(path);
    if (std::optional<json> doc = DiscoveryDocument(segs)) {
      if (method != "GET")
        return Send(conn, req, StatusReply(405, "MethodNotAllowed", "method not allowed"));
      return Send(conn, req, {200, *doc});
    }
    std::optional<Target> t = ParseTarget(segs);
    if (!t)
      return Send(conn, req,
                  StatusReply(404, "NotFound", "the server could not find the requested resource"));
    {
      // Recorded before failures are injected, so Calls also counts the attempts that fail on
      // purpose. Requests without a valid token, discovery and unknown resources never get here.
      // The path is stored without its query.
      std::lock_guard lock(calls_mu);
      calls.emplace_back(method, path);
    }
    // Comes before the body is read and the store is touched, so an injected failure changes no
    // object and a retry starts from the same state.
    if (const int code = TakeFailure(method, path); code != 0) {
      return Send(conn, req,
                  StatusReply(code, code == 409 ? "Conflict" : "InternalError",
                              base::Sprintf("injected failure with status %d", code)));
    }
    json body;
    const bool protobuf =
        req[http::field::content_type].starts_with("application/vnd.kubernetes.protobuf");
    // The approval of a certificate signing request is the one call whose protobuf body is
    // decoded; from here on it is handled like a JSON body. Other protobuf requests get 415,
    // except DELETE, whose body is ignored in either format.
    if (protobuf && method == "PUT" && t->subresource == "approval") {
      std::optional<json> decoded = DecodeProtobufCsr(req.body());
      if (!decoded)
        return Send(conn, req, StatusReply(400, "BadRequest", "malformed protobuf body"));
      body = std::move(*decoded);
    } else if (protobuf && method != "DELETE") {
      return Send(conn, req,
                  StatusReply(415, "UnsupportedMediaType", "only JSON bodies are supported"));
    } else if (method == "PATCH" &&
               req[http::field::content_type] != "application/apply-patch+yaml") {
      return Send(conn, req,
                  StatusReply(415, "UnsupportedMediaType",
                              "only server-side apply (application/apply-patch+yaml, in its "
                              "JSON form) is supported"));
    } else if (!req.body().empty() && method != "DELETE") {
      // With exceptions turned off, a syntax error gives a discarded value instead of a throw that
      // would escape the connection's thread. An empty body skips the parse and leaves `body`
      // null.
      body = json::parse(req.body(), nullptr, false);
      if (body.is_discarded())
        return Send(conn, req, StatusReply(400, "BadRequest", "the body is not valid JSON"));
    }
    const Resource& r = *t->resource;
    // For a cluster-scoped resource a namespace in the path is dropped, so that the access check
    // and the store both see the cluster scope.
    const std::string ns = r.namespaced ? t->ns : "";
    if (const auto user = req["Impersonate-User"]; !user.empty()) {
      const bool watch =
          query.contains("watch") && query.at("watch") != "false" && query.at("watch") != "0";
      // The verb follows from method, name and query: GET on "secrets/db" is "get", GET on
      // "secrets?watch=1" is "watch" and GET on "secrets" is "list". "watch=false" and "watch=0"
      // count as a list, while a bare "watch" counts as a watch.
      const std::string verb = method == "GET"      ? (!t->name.empty() ? "get"
                                                       : watch          ? "watch"
                                                                        : "list")
                               : method == "POST"   ? "create"
                               : method == "PUT"    ? "update"
                               : method == "PATCH"  ? "patch"
                               : method == "DELETE" ? "delete"
                                                    : "unknown";
      std::optional<std::string> forbidden;
      {
        // Held for the whole check because SetAccessRules may replace the table while requests are
        // running.
        std::lock_guard lock(rules_mu);
        forbidden = CheckAccess(rules, std::string(user), verb, r, t->subresource, ns, t->name);
      }
      if (forbidden) return Send(conn, req, StatusReply(403, "Forbidden", *forbidden));
    }
    std::string name_selector;
    // "metadata.name=web" keeps "web" as the filter for lists and watches. A selector that starts
    // differently has no effect.
    if (auto it = query.find("fieldSelector");
        it != query.end() && it->second.starts_with("metadata.name=")) {
      name_selector = it->second.substr(strlen("metadata.name="));
    }
    if (t->name.empty()) {
      if (method == "GET" && query.contains("watch") && query.at("watch") != "false" &&
          query.at("watch") != "0") {
        // Watch writes its own chunked response, since Send can only answer with a complete body.
        return Watch(conn, r, ns, query, name_selector);
      }
      if (method == "GET") return Send(conn, req, store->List(r, ns, name_selector));
      if (method == "POST") return Send(conn, req, store->Create(r, ns, std::move(body)));
    } else {
      if (method == "GET") return Send(conn, req, store->Get(r, ns, t->name));
      if (method == "PUT")
        return Send(conn, req, store->Update(r, ns, t->name, std::move(body), t->subresource));
      if (method == "PATCH" && t->subresource == "status") {
        const auto manager = query.find("fieldManager");
        return Send(conn, req,
                    store->ApplyStatus(r, ns, t->name, body,
                                       manager == query.end() ? "" : manager->second));
      }
      // Only service accounts issue tokens; the same subresource on another resource falls through
      // to the 405 below.
      if (method == "POST" && t->subresource == "token" &&
          r.String() == morwick::kube::ServiceAccountResource().String()) {
        return Send(conn, req, store->CreateToken(ns, t->name, body));
      }
      if (method == "DELETE" && t->subresource.empty())
        return Send(conn, req, store->Delete(r, ns, t->name));
    }
    return Send(conn, req, StatusReply(405, "MethodNotAllowed", "method not allowed"));
  }

  // Frames data for chunked transfer: the size in hexadecimal, then the data, so 26 bytes start
  // with "1a". Empty data yields "0" and a blank line, the chunk that ends the body; hence
  // WriteChunk(conn, "") closes a stream in good order.
  static bool WriteChunk(Conn& conn, const std::string& data) {
    const std::string chunk = base::Sprintf("%x\r\n", data.size()) + data + "\r\n";
    beast::error_code ec;
    asio::write(conn.stream, asio::buffer(chunk), ec);
    return !ec;
  }

  // The newline separates events for the client, which reads the stream as one JSON document per
  // line.
  static bool WriteEvent(Conn& conn, const std::string& type, const json& object) {
    return WriteChunk(conn, json{{"type", type}, {"object", object}}.dump() + "\n");
  }

  // Streams changes until the deadline, an expired version, a drop or a write error. True means
  // that the body was ended properly and the connection can carry another request; false makes
  // Serve end the connection.
  bool Watch(Conn& conn, const Resource& r, const std::string& ns,
             const std::map<std::string, std::string>& query, const std::string& name_selector) {
    // Copied before anything is sent, so a DropWatches during the initial list ends this watch
    // too.
    const uint64_t epoch = drop_epoch;
    const auto param = [&](const char* key) {
      auto it = query.find(key);
      return it == query.end() ? std::string() : it->second;
    };
    const bool bookmarks = param("allowWatchBookmarks") == "true";
    auto deadline = std::chrono::steady_clock::now() + kDefaultWatchTimeout;
    if (const std::string t = param("timeoutSeconds"); !t.empty()) {
      // A value of 0, or text that isn't a number, gives a deadline that has already passed: the
      // stream ends on the first pass of the loop.
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoll(t.c_str()));
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
        "Cache-Control: no-cache, private\r\n\r\n";
    beast::error_code ec;
    asio::write(conn.stream, asio::buffer(head), ec);
    if (ec) return false;

    uint64_t rv = 0;
    const std::string from = param("resourceVersion");
    // Without a starting version the client first gets the present objects as ADDED events, and
    // the watch goes on from the version of that same list, so no change falls between the two.
    // With a version, only what came after it is sent.
    if (from.empty() || from == "0") {
      Reply list = store->List(r, ns, name_selector);
      rv = std::stoull(list.body["metadata"]["resourceVersion"].get<std::string>());
      for (const json& item : list.body["items"]) {
        if (!WriteEvent(conn, "ADDED", item)) return false;
      }
    } else {
      rv = std::strtoull(from.c_str(), nullptr, 10);
    }
    // The 200 header is already out, so the expiry travels as an ERROR event with a 410 status
    // inside the stream, which is then ended properly. The client is expected to list again.
    const auto gone = [&] {
      const Reply status =
          StatusReply(410, "Expired", base::Sprintf("too old resource version: %d", rv));
      WriteEvent(conn, "ERROR", status.body);
      return WriteChunk(conn, "");
    };
    if (!store->CanWatchFrom(rv)) return gone();
    auto next_bookmark = std::chrono::steady_clock::now() + options.bookmark_interval;
    while (true) {
      if (stopping || drop_epoch != epoch) return false;  // drop: close without ending the body
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return WriteChunk(conn, "");
      // Without bookmarks the wait lasts until the deadline at most; with them it also ends when
      // the next one is due, so that a quiet watch still sends it.
      auto changes =
          store->WaitChanges(r, ns, rv, std::min(deadline, bookmarks ? next_bookmark : deadline));
      // Checked again because the wait may have ended through Stop or DropWatches rather than
      // through a change.
      if (stopping || drop_epoch != epoch) return false;
      if (!changes) return gone();
      for (const Change& c : changes->first) {
        // Skipped changes still count as seen, since `rv` moves on for the whole batch below.
        if (!name_selector.empty() && c.object["metadata"]["name"] != name_selector) continue;
        if (!WriteEvent(conn, c.type, c.object)) return false;
      }
      rv = changes->second;
      // Sent after the batch, so its version covers only changes already delivered or filtered
      // out. The client can resume from there even if none of its own objects changed.
      if (bookmarks && std::chrono::steady_clock::now() >= next_bookmark) {
        next_bookmark = std::chrono::steady_clock::now() + options.bookmark_interval;
        const json bookmark{{"kind", r.kind},
                            {"apiVersion", r.ApiVersion()},
                            {"metadata", {{"resourceVersion", std::to_string(rv)}}}};
        if (!WriteEvent(conn, "BOOKMARK", bookmark)) return false;
      }
    }
  }
};

// The store, token and certificate are made once here and survive a Restart. Returning early is
// fine at each point: the destructor's Stop copes with a missing acceptor and an accept thread
// that never started.
base::Result<std::unique_ptr<ApiServer>> ApiServer::Start(const ApiServerOptions& options) {
  std::unique_ptr<ApiServer> server(new ApiServer());
  server->impl_ = std::make_unique<Impl>();
  Impl& impl = *server->impl_;
  impl.options = options;
  impl.rules = options.access_rules;
  impl.store = std::make_shared<Store>();
  impl.token = options.token.empty() ? RandomToken() : options.token;
  impl.cert = testing::MakeThrowawayCert("localhost", 365L * 24 * 3600);
  SSL_CTX* ctx = impl.ssl.native_handle();
  if (SSL_CTX_use_certificate(ctx, impl.cert.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, impl.cert.key.get()) != 1) {
    return base::Fail("unable to set up the TLS certificate");
  }
  if (base::Status s = impl.Listen(options.port); !s) return std::unexpected(s.error());
  // Read back from the socket because options.port may be 0; Restart and the kubeconfig need the
  // real number.
  server->port_ = impl.acceptor->local_endpoint().port();
  server->token_ = impl.token;
  server->ca_pem_ = impl.cert.pem;
  server->store_ = impl.store;
  return server;
}

ApiServer::~ApiServer() { Stop(); }

void ApiServer::Stop() {
  if (impl_) impl_->Stop();
}

// Cuts all connections but keeps port, token, certificate and objects, so a kubeconfig written
// earlier stays valid and clients can simply reconnect.
base::Status ApiServer::Restart() {
  impl_->Stop();
  return impl_->Listen(port_);
}

void ApiServer::DropWatches() {
  // The increment has to come before the wake-up; a watch woken first could see the old value and
  // go back to waiting.
  ++impl_->drop_epoch;
  store_->Wake();
}

// Replaces whatever was left of an earlier call; a count of 0 cancels it. All four values change
// under one lock, so no request sees a mixture.
void ApiServer::FailNext(int count, int http_code, std::string method, std::string path_prefix) {
  std::lock_guard lock(impl_->fail_mu);
  impl_->fail_count = count;
  impl_->fail_code = http_code;
  impl_->fail_method = std::move(method);
  impl_->fail_path_prefix = std::move(path_prefix);
}

void ApiServer::SetAccessRules(std::vector<AccessRule> rules) {
  std::lock_guard lock(impl_->rules_mu);
  impl_->rules = std::move(rules);
}

void ApiServer::SetLatency(base::Duration latency) { impl_->latency_ns = latency.count(); }

int ApiServer::Calls(const std::string& method, const std::string& path_prefix) const {
  std::lock_guard lock(impl_->calls_mu);
  int n = 0;
  for (const auto& [m, p] : impl_->calls) n += (m == method && p.starts_with(path_prefix)) ? 1 : 0;
  return n;
}

std::string ApiServer::Kubeconfig() const {
  const std::string ca = base::Base64Encode(ca_pem_);
  return "apiVersion: v1\nkind: Config\ncurrent-context: emulator\n"
         "clusters:\n- name: emulator\n  cluster:\n    server: " +
         url() + "\n    certificate-authority-data: " + ca +
         "\ncontexts:\n- name: emulator\n  context:\n    cluster: emulator\n    user: emulator\n"
         "    namespace: default\n"
         "users:\n- name: emulator\n  user:\n    token: " +
         token_ + "\n";
}

base::Status ApiServer::WriteKubeconfig(const std::string& path) const {
  // The file holds the token: readable by its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("unable to write %s", path);
  const std::string text = Kubeconfig();
  // The mode given to open applies only to a new file, so fchmod narrows an existing one, and does
  // so before the token is written. A short write counts as a failure.
  const bool ok = ::fchmod(fd, 0600) == 0 &&
                  ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) return base::Fail("unable to write %s", path);
  return base::Ok();
}

}  // namespace morwick::fakes::kube
