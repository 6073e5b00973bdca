/*
 * Sends JSON POST requests over kept-alive HTTP/1.1 connections and sorts each outcome into a
 * certificate chain or a kind of failure. ParseHttpTarget splits the target, and NewHttpChannels
 * resolves it once, prepares TLS if needed and picks the stream type for the channels. Within a
 * channel a request runs from Send to Begin, through Connect if no connection is open, then Write,
 * Read and Answered; an error at any of these I/O steps goes to Fail. Both ways end in Complete,
 * which calls the caller's Done. A channel holds one request at a time, so the next Send must wait
 * for that call.
 */
#include "loadgen/http_channel.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace morwick::loadgen {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using UnixStream = beast::basic_stream<local>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Where and how a channel connects; shared by all channels of a run.
struct Endpoint {
  HttpTarget target;
  // Resolved once for the run, so reconnecting costs no name lookup; empty for a Unix socket.
  tcp::resolver::results_type addresses;  // kTcp, kTls
  std::shared_ptr<asio::ssl::context> tls;
};

// One connection and at most one request, as a chain of asynchronous steps. The stream is built on
// strand_, so its handlers run there one after another even when several threads run the
// io_context, and the members need no lock. Each handler holds a shared pointer to the channel,
// which must therefore be owned by a shared_ptr before Send is called.
template <class Stream>
class HttpChannel final : public Channel, public std::enable_shared_from_this<HttpChannel<Stream>> {
 public:
  HttpChannel(asio::io_context& io, std::shared_ptr<const Endpoint> endpoint,
              std::shared_ptr<const HttpRequestSpec> spec)
      : strand_(asio::make_strand(io)), endpoint_(std::move(endpoint)), spec_(std::move(spec)) {}

  // Moves the request onto the strand. As post never runs its handler inline, a Done callback may
  // call Send again: Begin starts only after the current handler has returned.
  void Send(Done done) override {
    asio::post(strand_, [self = this->shared_from_this(), done = std::move(done)]() mutable {
      self->Begin(std::move(done));
    });
  }

 private:
  auto& Lowest() { return beast::get_lowest_layer(*stream_); }

  void Begin(Done done) {
    done_ = std::move(done);
    resent_ = false;
    request_ = {http::verb::post, spec_->path, 11};
    // HTTP/1.1 requires a Host header, and a socket path offers no name for it.
    request_.set(http::field::host, endpoint_->target.kind == HttpTarget::Kind::kUnix
                                        ? "localhost"
                                        : endpoint_->target.host);
    request_.set(http::field::content_type, "application/json");
    // Asked for on each new request; a request that is sent once more reuses request_ and so its
    // token.
    if (const std::string token = spec_->tokens.Token(); !token.empty()) {
      request_.set(http::field::authorization, "Bearer " + token);
    }
    request_.body() = spec_->body;
    request_.keep_alive(true);
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    request_.prepare_payload();
    // A stream that is still set is a connected one left open by the last answer; Close resets it
    // in all other cases.
    if (stream_) return Write();
    Connect();
  }

  // Builds a new stream for the target's kind and goes on to Write once it is usable. One deadline
  // covers connecting and, with TLS, the handshake too.
  void Connect() {
    auto self = this->shared_from_this();
    if constexpr (std::is_same_v<Stream, UnixStream>) {
      stream_ = std::make_unique<Stream>(strand_);
      Lowest().expires_after(spec_->timeout);
      Lowest().async_connect(local::endpoint(endpoint_->target.socket_path),
                             [self](beast::error_code ec) {
                               if (ec) return self->Fail(ec, "connect");
                               self->Write();
                             });
    } else if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      stream_ = std::make_unique<Stream>(strand_);
      Lowest().expires_after(spec_->timeout);
      Lowest().async_connect(endpoint_->addresses,
                             [self](beast::error_code ec, const tcp::endpoint&) {
                               if (ec) return self->Fail(ec, "connect");
                               // Turns off Nagle's algorithm, so that a small write is not held
                               // back until earlier data is acknowledged, which would show up as
                               // latency.
                               self->Lowest().socket().set_option(tcp::no_delay(true));
                               self->Write();
                             });
    } else {
      stream_ = std::make_unique<Stream>(strand_, *endpoint_->tls);
      stream_->set_verify_mode(asio::ssl::verify_peer);
      // verify_peer checks only that the chain leads to a trusted root; this also ties the
      // certificate to the host asked for.
      stream_->set_verify_callback(asio::ssl::host_name_verification(endpoint_->target.host));
      // Server name indication carries DNS names only, so a literal address is not sent.
      if (!IsAddress(endpoint_->target.host)) {
        SSL_set_tlsext_host_name(stream_->native_handle(), endpoint_->target.host.c_str());
      }
      Lowest().expires_after(spec_->timeout);
      Lowest().async_connect(endpoint_->addresses,
                             [self](beast::error_code ec, const tcp::endpoint&) {
                               if (ec) return self->Fail(ec, "connect");
                               self->Lowest().socket().set_option(tcp::no_delay(true));
                               self->stream_->async_handshake(asio::ssl::stream_base::client,
                                                              [self](beast::error_code ec) {
                                                                if (ec)
                                                                  return self->Fail(ec, "tls");
                                                                self->Write();
                                                              });
                             });
    }
  }

  static bool IsAddress(const std::string& host) {
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
  }

  void Write() {
    // A new deadline for the whole exchange: Read sets none of its own, so writing the request and
    // reading its answer share this one.
    Lowest().expires_after(spec_->timeout);
    http::async_write(*stream_, request_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->Fail(ec, "write");
                        self->Read();
                      });
  }

  void Read() {
    // Starts from an empty message, so that nothing of the previous answer mixes with this one.
    response_ = {};
    http::async_read(*stream_, buffer_, response_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t read) {
                       if (ec) {
                         // Bytes of an answer may have been parsed already (`read`) or still lie
                         // in the buffer. Only when there are neither has no answer begun, which
                         // is what allows Fail to send the request again.
                         if (read == 0 && self->buffer_.size() == 0) {
                           return self->Fail(ec, "read");
                         }
                         return self->Fail(ec, "read", /*answer_begun=*/true);
                       }
                       self->Answered();
                     });
  }

  // Classifies a complete HTTP answer. Only status 200 can succeed, and then only with a
  // certificate in it: a string member "certificateChain", or a PEM header anywhere in the body.
  void Answered() {
    Lowest().expires_never();
    ++answered_;
    Answer answer;
    const int status = response_.result_int();
    // With exceptions turned off, a body that is not JSON gives a discarded value, for which
    // is_object() is false, so the branches below need no separate check.
    const nlohmann::json body = nlohmann::json::parse(response_.body(), nullptr, false);
    if (status != 200) {
      answer.detail = ErrorMessage(body, response_.body());
      answer.error =
          "http_" + std::to_string(status) + (answer.detail.empty() ? "_without_message" : "");
    } else if (body.is_object() && body.contains("certificateChain") &&
               body["certificateChain"].is_string()) {
      answer.chain = body["certificateChain"].get<std::string>();
    } else if (response_.body().find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
      answer.chain = response_.body();  // another API's answer: not inspected further
    } else {
      answer.error = "no_certificate";
    }
    // The server will not take another request on this connection, so the next one has to open its
    // own.
    if (!response_.keep_alive()) Close();
    Complete(std::move(answer));
  }

  // The message of an error answer: the JSON members this service and others use, or
  // the text itself, cut to a line.
  static std::string ErrorMessage(const nlohmann::json& body, const std::string& text) {
    std::string message;
    if (body.is_object()) {
      // Joins the members present in this order: {"error": "denied", "message": "no policy"} gives
      // "denied: no policy". A JSON object with none of them gives an empty text, which Answered
      // marks as "_without_message".
      for (const char* key : {"error", "error_description", "message"}) {
        if (body.contains(key) && body[key].is_string()) {
          message += (message.empty() ? "" : ": ") + body[key].get<std::string>();
        }
      }
    } else {
      message = text;
    }
    if (const size_t eol = message.find_first_of("\r\n"); eol != std::string::npos) {
      message.resize(eol);
    }
    if (message.size() > 300) message.resize(300);
    return message;
  }

  // A connection that carried answers before and closed before any byte of this
  // one is the server's idle close crossing the request: the request goes once more
  // on a new connection, as HTTP clients send it.
  void Fail(beast::error_code ec, std::string_view kind, bool answer_begun = false) {
    // Worked out before Close, which sets answered_ to 0. With two answers on the connection, a
    // reset before the third sends that request again; if the new connection fails as well,
    // resent_ makes the failure final. A timeout is never retried, because the request has already
    // used up its limit.
    const bool stale = answered_ > 0 && !answer_begun && !resent_ && ec != beast::error::timeout &&
                       (kind == "write" || kind == "read");
    Close();
    if (stale) {
      resent_ = true;
      if (spec_->resent) ++*spec_->resent;
      return Connect();
    }
    Answer answer;
    answer.detail = ec.message();
    if (ec == beast::error::timeout) {
      answer.error = "timeout";
    } else if (kind == "connect" && (ec == asio::error::connection_refused ||
                                     ec == boost::system::errc::no_such_file_or_directory)) {
      answer.error = "connect_refused";
    } else {
      answer.error = std::string(kind);
    }
    Complete(std::move(answer));
  }

  // Drops the connection with all state tied to it: bytes left in the buffer belong to the old
  // stream and would corrupt the first answer on the next one. Does nothing when no stream is
  // open.
  void Close() {
    if (!stream_) return;
    beast::error_code ignored;
    Lowest().socket().close(ignored);
    stream_.reset();
    buffer_.clear();
    answered_ = 0;
  }

  void Complete(Answer answer) {
    // Moved out first, so that the channel no longer holds the callback or what it captured while
    // the callback runs.
    Done done = std::move(done_);
    done(std::move(answer));
  }

  asio::strand<asio::io_context::executor_type> strand_;
  const std::shared_ptr<const Endpoint> endpoint_;
  const std::shared_ptr<const HttpRequestSpec> spec_;
  // Only touched on strand_.
  std::unique_ptr<Stream> stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  Done done_;
  uint64_t answered_ = 0;  // answers on the current connection
  bool resent_ = false;    // the current request was sent once more
};

// All channels of a run use the same stream type, so the target's kind is decided here once and
// not on every request.
template <class Stream>
std::vector<std::shared_ptr<Channel>> Make(asio::io_context& io,
                                           const std::shared_ptr<const Endpoint>& endpoint,
                                           const std::shared_ptr<const HttpRequestSpec>& spec,
                                           size_t n) {
  std::vector<std::shared_ptr<Channel>> channels;
  for (size_t i = 0; i < n; ++i) {
    channels.push_back(std::make_shared<HttpChannel<Stream>>(io, endpoint, spec));
  }
  return channels;
}

}  // namespace

base::Result<HttpTarget> ParseHttpTarget(std::string_view text) {
  HttpTarget target;
  if (text.starts_with("unix:")) {
    target.kind = HttpTarget::Kind::kUnix;
    target.socket_path = std::string(text.substr(5));
    if (target.socket_path.empty()) return base::Fail("target %q names no socket", text);
    return target;
  }
  std::string_view rest;
  if (text.starts_with("http://")) {
    target.kind = HttpTarget::Kind::kTcp;
    rest = text.substr(7);
  } else if (text.starts_with("https://")) {
    target.kind = HttpTarget::Kind::kTls;
    rest = text.substr(8);
  } else {
    return base::Fail("target %q is neither unix:PATH nor http(s)://HOST:PORT", text);
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) {
    return base::Fail("target %q has no HOST:PORT", text);
  }
  target.host = std::string(rest.substr(0, colon));
  if (target.host.starts_with('[') && target.host.ends_with(']')) {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  target.port = std::string(rest.substr(colon + 1));
  return target;
}

// Resolves in the calling thread and fails before any channel exists if the name or the roots are
// unusable. The channels keep an executor of `io`, so `io` must outlive them. A Unix socket needs
// neither addresses nor TLS and returns early.
base::Result<std::vector<std::shared_ptr<Channel>>> NewHttpChannels(
    asio::io_context& io, const HttpTarget& target, std::shared_ptr<const HttpRequestSpec> spec,
    size_t n) {
  auto endpoint = std::make_shared<Endpoint>();
  endpoint->target = target;
  if (target.kind == HttpTarget::Kind::kUnix) return Make<UnixStream>(io, endpoint, spec, n);
  beast::error_code ec;
  endpoint->addresses = tcp::resolver(io).resolve(target.host, target.port, ec);
  if (ec) return base::Fail("failed to resolve %s:%s: %s", target.host, target.port, ec.message());
  if (target.kind == HttpTarget::Kind::kTcp) {
    return Make<beast::tcp_stream>(io, endpoint, spec, n);
  }
  endpoint->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(endpoint->tls->native_handle(), TLS1_3_VERSION);
  if (spec->ca_file.empty()) {
    endpoint->tls->set_default_verify_paths(ec);
  } else {
    endpoint->tls->load_verify_file(spec->ca_file, ec);
  }
  if (ec) return base::Fail("failed to load the trusted roots: %s", ec.message());
  return Make<TlsStream>(io, endpoint, spec, n);
}

}  // namespace morwick::loadgen
