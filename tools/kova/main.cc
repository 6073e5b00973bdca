// kova-emulator: a local Kova control plane for running and testing Morwick by hand.
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/duration.h"
#include "base/format.h"
#include "base/openssl.h"
#include "control/control_server.h"
#include "fakes/kova/kova_emulator.h"
#include "log/output.h"
#include "log/stream_sink.h"
#include "pki/files.h"

namespace {

using morwick::base::Fail;
using morwick::base::Result;
namespace fs = std::filesystem;
namespace kova = morwick::fakes::kova;

Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read %s", path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A P-256 service-account key and client ID kept in `dir`: made on first use, reused
// afterwards so that a restarted emulator keeps accepting the same Morwick.
struct ServiceAccount {
  std::string key_path;
  morwick::base::Uuid client_id;
  morwick::keys::PublicKey public_key;
};

// The control socket's requests (see --control-socket).
morwick::runtime::HttpResponse Control(kova::Emulator& emulator,
                                       const morwick::runtime::HttpRequest& req) {
  using morwick::fakes::control::Text;
  std::string body = req.body;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (req.path == "/faults" && req.method == "POST") {
    auto fault = kova::ParseFault(body);
    if (!fault) return Text(400, fault.error().message());
    emulator.InjectFault(*fault);
    return Text(200, "injected");
  }
  if (req.path == "/faults" && req.method == "DELETE") {
    emulator.ClearFaults();
    return Text(200, "cleared");
  }
  if (req.path == "/issuance" && req.method == "PUT" && (body == "fail" || body == "issue")) {
    emulator.SetFailIssuance(body == "fail");
    return Text(200, body);
  }
  if (req.path == "/state" && req.method == "GET") {
    morwick::runtime::HttpResponse r =
        Text(200, nlohmann::json{{"pendingFaults", emulator.PendingFaults()},
                                 {"stalledRequests", emulator.StalledRequests()},
                                 {"cleanups", emulator.Cleanups().size()},
                                 {"tokenExchanges", emulator.TokenExchanges()}}
                      .dump());
    r.headers.Set("Content-Type", "application/json");
    return r;
  }
  return Text(404, "POST /faults FAULT, DELETE /faults, PUT /issuance fail|issue, GET /state");
}

Result<ServiceAccount> LoadOrCreateServiceAccount(const std::string& dir,
                                                  std::optional<morwick::base::Uuid> wanted_id) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail("cannot create %s: %s", dir, ec.message());
  ServiceAccount account;
  account.key_path = fs::absolute(fs::path(dir) / "service-account-key.pem").string();
  const std::string id_path = (fs::path(dir) / "client-id").string();
  if (!fs::exists(account.key_path)) {
    morwick::base::EvpPkeyPtr key(EVP_EC_gen("P-256"));
    morwick::base::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    {
      std::ofstream out(account.key_path, std::ios::binary | std::ios::trunc);
      chmod(account.key_path.c_str(), 0600);
      out.write(data, n);
      if (!out) return Fail("cannot write %s", account.key_path);
    }
    OPENSSL_cleanse(data, static_cast<size_t>(n));
    std::ofstream(id_path) << wanted_id.value_or(morwick::base::Uuid::NewV4()).String() << "\n";
  }
  auto signer = morwick::pki::ParsePrivateKeyFile(account.key_path);
  if (!signer) return Fail("cannot read %s: %s", account.key_path, signer.error().message());
  account.public_key = (*signer)->Public();
  Result<std::string> id_text = ReadText(id_path);
  if (!id_text) return std::unexpected(id_text.error());
  auto id = morwick::base::Uuid::Parse(id_text->substr(0, id_text->find_first_of("\r\n")));
  if (!id) return Fail("bad client ID in %s: %s", id_path, id.error().message());
  account.client_id = wanted_id.value_or(*id);
  return account;
}

int Run(int argc, char** argv) {
  CLI::App app{
      "kova-emulator: a local Kova control plane. It serves HTTPS with its own root CA (kept in "
      "the state directory), exchanges service-account assertions for access tokens, serves a "
      "configuration document and issues intermediates signed by its root."};
  std::string listen = "127.0.0.1:8443";
  std::string state_dir = "kova-state";
  int pending_polls = 1;
  std::string client_id_text;
  std::string public_key_path;
  std::string service_account_dir;
  std::string token_lifetime_text = "1h";
  std::string config_path;
  bool fail_issuance = false;
  bool print_config = false;
  std::string control_socket;
  bool report_superseded = false;
  std::vector<std::string> faults;
  std::vector<std::string> inactive;
  app.add_option("--listen", listen, "host:port to listen on (port 0 picks a free port)")
      ->capture_default_str();
  app.add_option("--state-dir", state_dir, "directory of the root CA (root-ca.pem)")
      ->capture_default_str();
  app.add_option("--pending-polls", pending_polls,
                 "answers that are not ISSUED yet, the request's REQUESTED answer included "
                 "(0: issued at once)")
      ->capture_default_str();
  app.add_option("--client-id", client_id_text, "registered service-account client ID (UUID)");
  app.add_option("--client-public-key", public_key_path,
                 "PEM public key of the registered service account");
  app.add_option("--write-service-account", service_account_dir,
                 "make (or reuse) a service-account key and client ID in this directory and "
                 "register them");
  app.add_option("--token-lifetime", token_lifetime_text, "lifetime of access tokens (Go duration)")
      ->capture_default_str();
  app.add_option("--config", config_path,
                 "JSON configuration document to serve (default: a built-in one)");
  app.add_flag("--fail-issuance", fail_issuance, "answer every issuance with FAILED");
  app.add_flag("--print-default-config", print_config,
               "print the built-in configuration document (a start for --config) and exit");
  app.add_option(
      "--fault", faults,
      "inject a fault: path=PREFIX,method=M,status=N,body=empty|truncated|text:T,delay=D,count=N "
      "(the text T runs to the end)");
  app.add_flag("--report-superseded-issuers", report_superseded,
               "list intermediates superseded by a later request for the same common name, "
               "and never reported cleaned up, as inactive issuers");
  app.add_option("--control-socket", control_socket,
                 "serve a control API on this Unix socket: POST /faults FAULT (as --fault), "
                 "DELETE /faults, PUT /issuance fail|issue, GET /state");
  app.add_option("--inactive-issuer", inactive,
                 "report an inactive issuer: CERTIFICATE_ID=PKCS11_KEY_PAIR_ID");
  CLI11_PARSE(app, argc, argv);
  if (print_config) {
    std::cout << kova::DefaultConfiguration() << "\n";
    return 0;
  }

  kova::Options options;
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "--listen must be host:port\n";
    return 2;
  }
  options.host = listen.substr(0, colon);
  if (options.host.starts_with('[') && options.host.ends_with(']')) {
    options.host = options.host.substr(1, options.host.size() - 2);
  }
  try {
    options.port = std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
    std::cerr << "--listen must be host:port\n";
    return 2;
  }
  options.state_dir = state_dir;
  options.pending_polls = pending_polls;
  options.fail_issuance = fail_issuance;
  options.report_superseded_issuers = report_superseded;
  auto lifetime = morwick::base::ParseDuration(token_lifetime_text);
  if (!lifetime) {
    std::cerr << "--token-lifetime: " << lifetime.error().message() << "\n";
    return 2;
  }
  options.token_lifetime = *lifetime;
  std::optional<morwick::base::Uuid> client_id;
  if (!client_id_text.empty()) {
    auto id = morwick::base::Uuid::Parse(client_id_text);
    if (!id) {
      std::cerr << "--client-id: " << id.error().message() << "\n";
      return 2;
    }
    client_id = *id;
  }
  std::string key_path;
  if (!service_account_dir.empty()) {
    auto account = LoadOrCreateServiceAccount(service_account_dir, client_id);
    if (!account) {
      std::cerr << account.error().message() << "\n";
      return 1;
    }
    options.client_id = account->client_id;
    options.client_public_key = account->public_key;
    key_path = account->key_path;
  } else {
    if (!client_id || public_key_path.empty()) {
      std::cerr << "register a service account with --client-id and --client-public-key, or "
                   "let the emulator make one with --write-service-account DIR\n";
      return 2;
    }
    auto key = morwick::pki::ParsePublicKeyFile(public_key_path);
    if (!key) {
      std::cerr << "--client-public-key: " << key.error().message() << "\n";
      return 1;
    }
    options.client_id = *client_id;
    options.client_public_key = *key;
  }
  if (!config_path.empty()) {
    auto text = ReadText(config_path);
    if (!text) {
      std::cerr << text.error().message() << "\n";
      return 1;
    }
    options.configuration = *text;
  }

  // Signals are taken by sigwait below, on this thread only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  morwick::log::StreamSinkOptions sink;
  sink.info = std::make_shared<morwick::log::FdOutput>(2);
  sink.error = sink.info;
  auto emulator = kova::Emulator::Start(
      options, morwick::log::Logger(std::make_shared<morwick::log::StreamSink>(sink))
                   .WithName("kova-emulator"));
  if (!emulator) {
    std::cerr << "kova-emulator: " << emulator.error().message() << "\n";
    return 1;
  }
  for (const std::string& text : faults) {
    auto fault = kova::ParseFault(text);
    if (!fault) {
      std::cerr << fault.error().message() << "\n";
      return 2;
    }
    (*emulator)->InjectFault(*fault);
  }
  std::unique_ptr<morwick::fakes::control::ControlServer> control;
  if (!control_socket.empty()) {
    kova::Emulator* steered = emulator->get();
    auto started = morwick::fakes::control::ControlServer::Start(
        control_socket,
        [steered](const morwick::runtime::HttpRequest& req) { return Control(*steered, req); },
        morwick::log::Logger(std::make_shared<morwick::log::StreamSink>(sink))
            .WithName("kova-emulator"));
    if (!started) {
      std::cerr << "kova-emulator: " << started.error().message() << "\n";
      return 1;
    }
    control = std::move(*started);
  }
  for (const std::string& entry : inactive) {
    const size_t eq = entry.find('=');
    (*emulator)->AddInactiveIssuer(entry.substr(0, eq),
                                   eq == std::string::npos ? "" : entry.substr(eq + 1));
  }
  const std::string root = fs::absolute((*emulator)->RootPath()).string();
  std::cout << "kova-emulator listening on " << (*emulator)->BaseURL() << "\n"
            << "root CA: " << root << " (trust it: SSL_CERT_FILE=" << root << ")\n"
            << "service account client ID: " << options.client_id.String() << "\n";
  if (!key_path.empty()) std::cout << "service account key: " << key_path << "\n";
  std::cout << "Morwick configuration:\n"
            << "  bootstrap:\n"
            << "    kova:\n"
            << "      url: " << (*emulator)->BaseURL() << "\n"
            << "      auth:\n"
            << "        clientID: " << options.client_id.String() << "\n"
            << "        privateKeyFile: " << (key_path.empty() ? "<your key>" : key_path) << "\n"
            << std::flush;
  int received = 0;
  sigwait(&signals, &received);
  std::cout << "kova-emulator stopping\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
