// fake-oidc: a local OpenID Connect provider and JWK Set server. It prints where it
// listens, its issuer URL, and a token that a Morwick configured with this issuer
// accepts, then serves until interrupted.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/duration.h"
#include "control/control_server.h"
#include "fakes/oidc/oidc_provider.h"
#include "pki/encode.h"

namespace {

using json = nlohmann::json;
using morwick::fakes::oidc::Provider;
using morwick::fakes::oidc::ProviderOptions;

// "name=value": the value as JSON when it parses (true, 5, ["a","b"]), else as text.
bool AddClaim(json& claims, const std::string& pair) {
  const size_t eq = pair.find('=');
  // A pair without a name is refused: both "admin" and "=x" return false, and main then exits with
  // 2. An empty value is accepted, as in "admin=".
  if (eq == std::string::npos || eq == 0) return false;
  // Splitting at the first '=' leaves later ones in the value, so "note=a=b" gives the name note
  // and the value "a=b".
  const std::string value = pair.substr(eq + 1);
  // With exceptions switched off, text that is not JSON comes back as a discarded value instead of
  // throwing. Plain words take that path, and so does an empty value, which ends up as an empty
  // string.
  json parsed = json::parse(value, nullptr, false);
  // Assigning by name replaces an earlier entry, so --claim sub=bob overrides --subject, and the
  // last of several claims with one name wins. Digits alone become a number; to keep 5 as text,
  // the value needs its JSON quotes.
  claims[pair.substr(0, eq)] = parsed.is_discarded() ? json(value) : parsed;
  return true;
}

// The control socket's requests (see --control-socket).
morwick::runtime::HttpResponse Control(Provider& provider,
                                       const morwick::runtime::HttpRequest& req) {
  using morwick::fakes::control::Text;
  if (req.path == "/faults/jwks" && req.method == "PUT") {
    // atoi yields 0 for a body that does not start with a number, and the range check below turns
    // that into a 400. A newline after the digits does no harm: "503\n" reads as 503.
    const int status = std::atoi(req.body.c_str());
    if (status < 100 || status > 599) return Text(400, "the body must be an HTTP status");
    provider.InjectFault(morwick::fakes::oidc::Endpoint::kJWKS,
                         {.status = status, .body = R"({"error":"key set unavailable"})"});
    return Text(200, "the key set answers " + std::to_string(status));
  }
  if (req.path == "/faults" && req.method == "DELETE") {
    provider.ClearFaults();
    return Text(200, "cleared");
  }
  return Text(404, "PUT /faults/jwks STATUS, DELETE /faults");
}

// Writes `text` to a new file readable by the owner only.
bool WritePrivate(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure, because a truncated PEM key is of no use to the client that
  // reads it.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first in the condition so that the descriptor is released even when the write
  // failed. An error that only shows up at close makes the result false as well.
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A local OpenID Connect provider and JWK Set server that mints tokens to try."};
  ProviderOptions options;
  bool plain_http = false;
  std::string algorithm = "ES256";
  std::string subject = "user-1";
  std::string audience;
  std::string lifetime = "1h";
  std::string cert_file = "fake-oidc-ca.pem";
  std::string key_file;
  std::vector<std::string> claim_pairs;
  std::string control_socket;
  app.add_option("--port", options.port, "TCP port to listen on (0: any free port)");
  app.add_flag("--http", plain_http, "serve plain HTTP instead of HTTPS");
  app.add_option("--host", options.host, "host name written into the URLs");
  app.add_option("--issuer-path", options.issuer_path, "path of the issuer below the base URL");
  app.add_option("--algorithm", algorithm, "signing algorithm (RS256, ES256, PS256, EdDSA, ...)");
  app.add_option("--subject", subject, "\"sub\" of the printed token");
  app.add_option("--audience", audience, "\"aud\" of the printed token (left out when empty)");
  app.add_option("--claim", claim_pairs,
                 "extra claim of the printed token as name=value (JSON values allowed), "
                 "for example talvex-morwick.allowAllPolicies=true");
  app.add_option("--lifetime", lifetime, "lifetime of the printed token (Go duration)");
  app.add_option("--cert-file", cert_file, "where to write the HTTPS certificate to trust");
  app.add_option("--key-file", key_file,
                 "where to write the signing key (PEM, mode 0600), for clients that mint "
                 "their own tokens, such as the load generator");
  app.add_option("--control-socket", control_socket,
                 "serve a control API on this Unix socket: PUT /faults/jwks STATUS (the key set "
                 "answers that status until cleared), DELETE /faults");
  CLI11_PARSE(app, argc, argv);

  options.https = !plain_http;
  // Values that the option parser accepts as plain text are checked here, before anything listens.
  // Bad arguments exit with 2; failures to start, mint or write the key exit with 1.
  auto alg = morwick::auth::AlgorithmFromName(algorithm);
  if (!alg) {
    std::cerr << "unknown --algorithm " << algorithm << "\n";
    return 2;
  }
  options.algorithm = *alg;
  auto duration = morwick::base::ParseDuration(lifetime);
  if (!duration) {
    std::cerr << "invalid --lifetime: " << duration.error().message() << "\n";
    return 2;
  }
  json claims = {{"sub", subject}};
  // An empty audience leaves the claim out instead of writing an empty string. Claims from --claim
  // are applied afterwards, so they can still add or replace "aud".
  if (!audience.empty()) claims["aud"] = audience;
  for (const std::string& pair : claim_pairs) {
    if (!AddClaim(claims, pair)) {
      std::cerr << "invalid --claim " << pair << " (expected name=value)\n";
      return 2;
    }
  }

  // Block the stop signals before any thread starts so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto provider = Provider::Start(options);
  if (!provider) {
    std::cerr << provider.error().message() << "\n";
    return 1;
  }
  // Declared after provider so that it is destroyed before it on every return: its request handler
  // holds a bare pointer to the provider and must not outlive it.
  std::unique_ptr<morwick::fakes::control::ControlServer> control;
  if (!control_socket.empty()) {
    Provider* steered = provider->get();
    auto started = morwick::fakes::control::ControlServer::Start(
        control_socket,
        [steered](const morwick::runtime::HttpRequest& req) { return Control(*steered, req); },
        morwick::log::Logger());
    if (!started) {
      std::cerr << started.error().message() << "\n";
      return 1;
    }
    control = std::move(*started);
  }
  // The cast to whole seconds drops any fraction, so a lifetime of 1500ms is passed on as 1 second
  // and 500ms as 0.
  auto token =
      (*provider)->Mint(claims, std::chrono::duration_cast<std::chrono::seconds>(*duration));
  if (!token) {
    std::cerr << token.error().message() << "\n";
    return 1;
  }
  std::cout << "fake OIDC provider listening on " << (*provider)->BaseURL() << "\n"
            << "issuer:   " << (*provider)->Issuer() << "\n"
            << "jwks_uri: " << (*provider)->JWKSURL() << "\n";
  if (options.https) {
    std::ofstream(cert_file) << (*provider)->RootPEM();
    std::cout << "certificate: " << cert_file << " (trust it with SSL_CERT_FILE=" << cert_file
              << ")\n";
  }
  // The key id is printed with the path so that a client minting its own tokens can name the key
  // it signs with.
  if (!key_file.empty()) {
    auto pem = morwick::pki::EncodePrivateKey(*(*provider)->CurrentKey());
    if (!pem || !WritePrivate(key_file, *pem)) {
      std::cerr << "failed to write the signing key to " << key_file << "\n";
      return 1;
    }
    std::cout << "signing key: " << key_file << " (key id " << (*provider)->CurrentKeyID() << ")\n";
  }
  // The flush matters because main blocks next: output going to a pipe could otherwise stay in the
  // buffer until exit, and a script waiting for the token would hang.
  std::cout << "token:\n" << *token << "\n" << std::flush;

  int signal_number = 0;
  // A stop signal that arrived during start-up is still pending and ends the wait at once.
  // Returning from main, rather than dying from the signal, lets the destructors of the control
  // server and the provider run.
  sigwait(&stop, &signal_number);
  return 0;
}
