#include "api/grpc_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "api/grpc_credentials.h"
#include "api/grpc_interceptor.h"
#include "api/grpc_reflection.h"
#include "api/grpc_service.h"
#include "api/tls_listener.h"
#include "api/tls_manager.h"
#include "auth/empty_token.h"
#include "base/format.h"
#include "runtime/server.h"

namespace morwick::api::grpcapi {
namespace {

constexpr int kMaxConcurrentStreams = 100;
// Connections without calls for this long are closed, so that idle clients do not hold
// resources forever.
constexpr int kMaxConnectionIdleMs = 5 * 60 * 1000;
// Threads that wait for calls. gRPC starts a thread whenever fewer than the minimum are
// waiting and ends one that finishes a call while the maximum are already waiting; with
// its defaults (1 and 2) a few concurrent calls start and end a thread for nearly every
// call. Up to kMaxPollers idle threads are kept instead.
constexpr int kMinPollers = 2;
constexpr int kMaxPollers = 16;
// How long a client over TCP may take to send its ClientHello, and then to complete the
// TLS handshake with gRPC.
constexpr std::chrono::milliseconds kHandshakeTimeout = std::chrono::seconds(10);

// The listener handed to runtime::Server: its address only.
class AddressListener : public runtime::Listener {
 public:
  explicit AddressListener(runtime::NetAddress address) : address_(std::move(address)) {}
  runtime::NetAddress Address() const override { return address_; }

 private:
  runtime::NetAddress address_;
};

// The gRPC server of one run and, over TCP, its listener and TLS credentials. Over TCP
// both start once the TLS manager has a serving certificate: gRPC refuses TLS
// credentials without one.
class GRPCServer {
 public:
  GRPCServer(log::Logger logger, std::shared_ptr<const CallEnv> env,
             std::shared_ptr<runtime::TlsConfigProvider> tls, int port, std::string socket_path)
      : logger_(std::move(logger)),
        env_(std::move(env)),
        tls_(std::move(tls)),
        port_(port),
        socket_path_(std::move(socket_path)),
        cr_(logger_, env_),
        csr_(logger_, env_),
        reflection_({kCertificateRequestService, kCertificateSigningRequestService,
                     "grpc.reflection.v1.ServerReflection",
                     "grpc.reflection.v1alpha.ServerReflection"}) {}

  base::Result<std::unique_ptr<runtime::Listener>> Listen(const base::Context& ctx) {
    static std::once_flag reflection_plugin;
    std::call_once(reflection_plugin, grpc::reflection::InitProtoReflectionServerBuilderPlugin);
    builder_.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
    builder_.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, kMaxConnectionIdleMs);
    builder_.SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS, kMinPollers);
    builder_.SetSyncServerOption(grpc::ServerBuilder::MAX_POLLERS, kMaxPollers);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
    factories.push_back(std::make_unique<MetricsInterceptorFactory>());
    builder_.experimental().SetInterceptorCreators(std::move(factories));
    builder_.RegisterService(&cr_);
    builder_.RegisterService(&csr_);
    builder_.RegisterService(&reflection_);
    if (tls_) {
      // Listening once the TLS manager has a certificate, as the HTTPS servers do.
      if (auto status = tls_->WaitForCertificate(ctx); !status) {
        return base::Fail("waiting for a certificate: %w", status.error());
      }
      builder_.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                                  static_cast<int>(kHandshakeTimeout.count()));
      credentials_ = std::make_shared<ServingCredentials>(logger_, tls_);
      acceptor_ = builder_.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, credentials_);
      listener_.emplace(logger_, tls_->MinVersion(), ListenerSettings{kHandshakeTimeout});
      auto listening = listener_->Listen(port_);
      if (!listening) return std::unexpected(listening.error());
      address_ = *listening;
      server_ = builder_.BuildAndStart();
      if (!server_ || !credentials_->Attached()) {
        listener_->Shutdown(/*close_connections=*/true);
        return base::Fail("failed to start grpc server on %s", address_.String());
      }
      return std::make_unique<AddressListener>(address_);
    }
    struct stat st {};
    // Only a socket left by an earlier run is removed; anything else stays (and
    // listening then fails).
    if (lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        unlink(socket_path_.c_str()) != 0 && errno != ENOENT) {
      return base::Fail("failed to remove an already existing socket file %s: %w", socket_path_,
                        base::Error(std::strerror(errno)));
    }
    builder_.AddListeningPort("unix:" + socket_path_, grpc::InsecureServerCredentials());
    address_ = runtime::NetAddress::Unix(socket_path_);
    server_ = builder_.BuildAndStart();
    if (!server_) return base::Fail("failed to start grpc server on %s", address_.String());
    return std::make_unique<AddressListener>(address_);
  }

  base::Status Serve() {
    if (!listener_) {
      server_->Wait();
      return base::Ok();
    }
    return listener_->Serve(
        [this](int fd, std::string received) { return HandOver(fd, std::move(received)); });
  }

  base::Status Shutdown(const base::Context& ctx) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    if (listener_) listener_->Shutdown(/*close_connections=*/false);
    const auto deadline =
        ctx.Deadline().value_or(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    const auto wall = std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          deadline - std::chrono::steady_clock::now());
    server_->Shutdown(wall);
    if (listener_) listener_->Shutdown(/*close_connections=*/true);
    return base::Ok();
  }

 private:
  // Gives a connection that passed the listener's check to gRPC. False when refused
  // because the server is shutting down.
  bool HandOver(int fd, std::string received) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
    connection.fd = fd;
    grpc::Slice bytes(received);
    connection.read_buffer = grpc::ByteBuffer(&bytes, 1);
    acceptor_->HandleNewConnection(&connection);
    return true;
  }

  const log::Logger logger_;
  const std::shared_ptr<const CallEnv> env_;
  const std::shared_ptr<runtime::TlsConfigProvider> tls_;
  const int port_;
  const std::string socket_path_;
  V1alpha1CertificateRequest cr_;
  V1alpha1CertificateSigningRequest csr_;
  ServerReflectionV1 reflection_;
  grpc::ServerBuilder builder_;
  runtime::NetAddress address_;
  std::shared_ptr<ServingCredentials> credentials_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::optional<TLSListener> listener_;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace

base::Status Register(const log::Logger& parent, const Options& options) {
  const log::Logger logger = parent.WithName("grpc");
  runtime::Interface& manager = *options.manager;
  auto env = std::make_shared<CallEnv>();
  std::shared_ptr<runtime::TlsConfigProvider> tls;
  std::string socket_path;
  if (options.config.tls) {
    auto registered = RegisterTLS(logger, "grpc", manager, options.tls_signer, *options.config.tls,
                                  options.dev_mode);
    if (!registered) return std::unexpected(registered.error());
    tls = *registered;
    env->issuer = options.new_issuer(logger, options.https_authenticator);
    env->auth_token_func = NewJwtAuthenticationToken();
    env->network = "tcp";
  } else {
    env->issuer = options.new_issuer(logger, auth::NewUnix(options.auth_config));
    env->auth_token_func = NewNoopAuthenticationToken();
    env->network = "unix";
    socket_path = options.config.uds ? options.config.uds->socket_path : "";
  }
  auto grpc_server =
      std::make_shared<GRPCServer>(logger, env, tls, options.config.port, socket_path);
  auto server = std::make_shared<runtime::Server>(
      logger, [grpc_server](const base::Context& ctx) { return grpc_server->Listen(ctx); },
      [grpc_server](runtime::Listener&) { return grpc_server->Serve(); },
      [grpc_server](const base::Context& ctx) { return grpc_server->Shutdown(ctx); });
  if (auto added = manager.Add(server); !added) return added;
  return manager.AddReadyzCheck("server/grpc",
                                [server](const runtime::HttpRequest&) { return server->Ready(); });
}

}  // namespace morwick::api::grpcapi
