// kube-emulator: a local Kubernetes API server emulator for trying controller
// mode without a cluster. It writes a kubeconfig for itself and prints where it
// listens; stop it with Ctrl-C.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "base/duration.h"
#include "fakes/kube/api_server.h"

int main(int argc, char** argv) {
  CLI::App app{
      "Kubernetes API server emulator: serves CertificateRequests (cert-manager.io/v1),\n"
      "CertificateSigningRequests, Leases, Events, Namespaces, Secrets, ServiceAccount\n"
      "token requests, CustomResourceDefinitions and TalvexConnections (morwick.io/v1alpha1)\n"
      "over HTTPS with bearer-token authentication (impersonation checked against the\n"
      "connection service account's rules), and writes a kubeconfig that kubectl and\n"
      "morwick can use (kubectl apply needs --validate=false: no OpenAPI documents)."};
  int port = 0;
  std::string token;
  std::string kubeconfig = "emulator.kubeconfig";
  std::string bookmark_interval = "5s";
  app.add_option("--port", port, "TCP port on 127.0.0.1 (0: any free port)")->capture_default_str();
  app.add_option("--token", token, "bearer token clients must send (default: a random one)");
  app.add_option("--kubeconfig", kubeconfig, "where to write the kubeconfig for this emulator")
      ->capture_default_str();
  app.add_option("--bookmark-interval", bookmark_interval, "interval of watch bookmarks")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  morwick::fakes::kube::ApiServerOptions options;
  options.port = port;
  options.token = token;
  auto interval = morwick::base::ParseDuration(bookmark_interval);
  if (!interval) {
    std::fprintf(stderr, "invalid --bookmark-interval: %s\n", interval.error().message().c_str());
    return 2;
  }
  options.bookmark_interval = *interval;

  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = morwick::fakes::kube::ApiServer::Start(options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  if (auto s = (*server)->WriteKubeconfig(kubeconfig); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("listening on %s\nkubeconfig: %s\n", (*server)->url().c_str(), kubeconfig.c_str());
  std::printf("try: kubectl --kubeconfig %s get certificatesigningrequests\n", kubeconfig.c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  (*server)->Stop();
  return 0;
}
