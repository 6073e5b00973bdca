// orb-emulator: a local ORB platform (and optionally a secret store) for running and
// testing Morwick by hand.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/duration.h"
#include "base/format.h"
#include "fakes/orb/orb_emulator.h"
#include "fakes/orb/secret_store_emulator.h"
#include "log/output.h"
#include "log/stream_sink.h"

namespace {

namespace fs = std::filesystem;
namespace orb = morwick::fakes::orb;

// Returns nullopt when the file cannot be opened, which callers report as unreadable. An empty
// file is not an error here and gives an empty string. Binary mode keeps line endings as they are,
// so callers that want one line cut at either "\r" or "\n".
std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "host:port" split; the host may be written in brackets.
bool SplitListen(const std::string& listen, std::string* host, int* port) {
  // Searching from the end finds the port separator even when the host is an IPv6 address:
  // "[::1]:8444" splits into "[::1]" and 8444.
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  *host = listen.substr(0, colon);
  // Brackets are dropped only as a pair, turning "[::1]" into "::1". An empty host, as in ":8444",
  // passes through as an empty string.
  if (host->starts_with('[') && host->ends_with(']')) *host = host->substr(1, host->size() - 2);
  try {
    *port = std::stoi(listen.substr(colon + 1));
  } catch (const std::exception&) {
    // stoi throws both for text without a leading number and for one too large for an int. By then
    // *host has been overwritten, so a caller must not use the outputs after false.
    return false;
  }
  return true;
}

// A random access token kept in `path` (mode 0600), made on first use.
std::optional<std::string> LoadOrCreateToken(const std::string& path) {
  // An existing token is reused, so a Morwick configured with this file keeps working across
  // restarts of the emulator.
  if (auto text = ReadText(path)) {
    // Only the first line counts. When there is no line break, find_first_of returns npos and
    // substr takes the whole text.
    std::string token = text->substr(0, text->find_first_of("\r\n"));
    // Accepts both the form written below and a bare token: "token: abc" and "abc" each give
    // "abc".
    if (const size_t colon = token.find(": "); colon != std::string::npos) {
      token = token.substr(colon + 2);
    }
    // A file whose first line holds no token falls through, and its content is then replaced by a
    // fresh one.
    if (!token.empty()) return token;
  }
  std::ifstream random("/dev/urandom", std::ios::binary);
  unsigned char raw[24];
  // 24 random bytes become 48 hexadecimal digits. A failed or short read gives nullopt, so no
  // token is ever built from a partly filled buffer.
  if (!random.read(reinterpret_cast<char*>(raw), sizeof raw)) return std::nullopt;
  const std::string token = morwick::base::HexEncode(std::span<const uint8_t>(raw, sizeof raw));
  {
    std::ofstream out(path, std::ios::trunc);
    // The mode is narrowed before the token is put into the stream, so the order of these two
    // lines matters.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    out << "token: " << token << "\n";
    if (!out) return std::nullopt;
  }
  return token;
}

// Works in a fixed order: parse and check options, read the input files, start the emulator, load
// it with the credential, policy and faults, start the optional secret store, print how to
// connect, then wait. Bad arguments return 2, and failures to read files or to start return 1.
int Run(int argc, char** argv) {
  CLI::App app{
      "orb-emulator: a local ORB platform. It serves HTTPS with its own root CA (kept in the "
      "state directory), exchanges user names and passwords for access tokens, accepts a fixed "
      "access token, keeps Morwick's configuration as a Generic Credential, answers zone policy "
      "reads, and issues intermediates signed by its root after some pending polls."};
  std::string listen = "127.0.0.1:8444";
  std::string state_dir = "orb-state";
  std::string config_path;
  std::string config_dn = "\\QOR\\Policy\\Morwick\\Config";
  std::string zone_dn = "\\QOR\\Policy\\Morwick\\Issuing";
  std::string zone_policy_path;
  std::string token_file;
  std::string username = "morwick";
  std::string password_file;
  bool master_admin = false;
  int pending_polls = 1;
  std::string token_lifetime_text = "1h";
  std::vector<std::string> faults;
  std::string secret_store_listen;
  app.add_option("--listen", listen, "host:port to listen on (port 0 picks a free port)")
      ->capture_default_str();
  app.add_option("--state-dir", state_dir, "directory of the root CA (root-ca.pem)")
      ->capture_default_str();
  app.add_option("--config", config_path,
                 "YAML configuration document to keep as the Generic Credential (required)")
      ->required();
  app.add_option("--config-dn", config_dn, "DN of the Generic Credential")->capture_default_str();
  app.add_option("--zone", zone_dn, "DN of the policy folder intermediates are requested in")
      ->capture_default_str();
  app.add_option("--zone-policy", zone_policy_path,
                 "JSON server policy of the zone (default: one that allows everything)");
  app.add_option("--token-file", token_file,
                 "file holding \"token: <access token>\" that the platform accepts; made with a "
                 "random token when absent (default: <state-dir>/access-token.yaml)");
  app.add_option("--username", username, "account of the token and of the password exchange")
      ->capture_default_str();
  app.add_option("--password-file", password_file,
                 "file whose first line is the account's password (enables the exchange)");
  app.add_flag("--master-admin", master_admin,
               "the account has full rights (Morwick then warns about least privilege)");
  app.add_option("--pending-polls", pending_polls,
                 "retrievals that answer pending before a certificate is issued")
      ->capture_default_str();
  app.add_option("--token-lifetime", token_lifetime_text,
                 "lifetime of exchanged tokens (Go duration)")
      ->capture_default_str();
  app.add_option(
      "--fault", faults,
      "inject a fault: path=PREFIX,status=N,body=empty|truncated|text:T,delay=D,count=N");
  app.add_option("--secret-store-listen", secret_store_listen,
                 "also run a secret store on host:port whose key-value secret "
                 "secret/data/morwick holds the access token under \"token\" for the JWT role "
                 "morwick (the JWT is printed)");
  CLI11_PARSE(app, argc, argv);

  orb::Options options;
  if (!SplitListen(listen, &options.host, &options.port)) {
    std::cerr << "--listen must be host:port\n";
    return 2;
  }
  std::error_code ec;
  // Has to come before the token is loaded: the default token file lies in this directory, and
  // opening an output stream does not create missing directories.
  fs::create_directories(state_dir, ec);
  options.state_dir = state_dir;
  options.pending_polls = pending_polls;
  auto lifetime = morwick::base::ParseDuration(token_lifetime_text);
  if (!lifetime) {
    std::cerr << "--token-lifetime: " << lifetime.error().message() << "\n";
    return 2;
  }
  options.token_lifetime = *lifetime;
  auto config = ReadText(config_path);
  if (!config) {
    std::cerr << "cannot read " << config_path << "\n";
    return 1;
  }
  // The permissive policy is only a fallback; a file given with --zone-policy replaces it whole,
  // it is not merged.
  std::string zone_policy = orb::OpenZonePolicy();
  if (!zone_policy_path.empty()) {
    auto text = ReadText(zone_policy_path);
    if (!text) {
      std::cerr << "cannot read " << zone_policy_path << "\n";
      return 1;
    }
    zone_policy = *text;
  }
  // Worked out after parsing because the default depends on --state-dir: "orb-state" gives
  // "orb-state/access-token.yaml".
  if (token_file.empty()) token_file = (fs::path(state_dir) / "access-token.yaml").string();
  auto token = LoadOrCreateToken(token_file);
  if (!token) {
    std::cerr << "cannot read or write " << token_file << "\n";
    return 1;
  }
  // The password starts out empty and stays so unless --password-file is given.
  orb::Account account{username, "", master_admin};
  if (!password_file.empty()) {
    auto text = ReadText(password_file);
    if (!text) {
      std::cerr << "cannot read " << password_file << "\n";
      return 1;
    }
    // Cutting at the line break keeps the newline that editors add at the end of a file from
    // becoming part of the password.
    account.password = text->substr(0, text->find_first_of("\r\n"));
  }
  options.accounts = {account};
  // Ties the fixed token to the same account that the password exchange uses, so both ways in act
  // as one user.
  options.access_tokens = {{*token, username}};

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit the signal mask, so this must precede Emulator::Start. Otherwise a thread
  // started there could take SIGINT or SIGTERM with its default action and end the process before
  // the sigwait below sees it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  morwick::log::StreamSinkOptions sink;
  sink.info = std::make_shared<morwick::log::FdOutput>(2);
  // Both levels share one output on descriptor 2, which leaves standard output to the connection
  // details printed below.
  sink.error = sink.info;
  const morwick::log::Logger logger(std::make_shared<morwick::log::StreamSink>(sink));
  auto emulator = orb::Emulator::Start(options, logger.WithName("orb-emulator"));
  if (!emulator) {
    std::cerr << "orb-emulator: " << emulator.error().message() << "\n";
    return 1;
  }
  (*emulator)->AddGenericCredential(config_dn, *config);
  (*emulator)->SetZonePolicy(zone_dn, zone_policy);
  // Faults are parsed only once the emulator is running, so a malformed one stops a started
  // emulator and returns 2. Those before it in the list have already been injected by then.
  for (const std::string& text : faults) {
    auto fault = morwick::fakes::kova::ParseFault(text);
    if (!fault) {
      std::cerr << fault.error().message() << "\n";
      return 2;
    }
    (*emulator)->InjectFault(*fault);
  }
  // Stays null unless --secret-store-listen is given, and the printing code below tests it for
  // that reason.
  std::unique_ptr<orb::SecretStoreEmulator> store;
  const std::string store_jwt = "morwick-workload-jwt";
  if (!secret_store_listen.empty()) {
    orb::SecretStoreOptions store_options;
    if (!SplitListen(secret_store_listen, &store_options.host, &store_options.port)) {
      std::cerr << "--secret-store-listen must be host:port\n";
      return 2;
    }
    store_options.state_dir = state_dir;
    store_options.jwts = {{"morwick", store_jwt}};
    // Holds the same token as the token file, so a Morwick that fetches it through the secret
    // store reaches the platform as the same account. The printed hashicorpVaultSecret entry reads
    // this path with "/v1/" in front.
    store_options.kv = {{"secret/data/morwick", {{"token", *token}}}};
    auto started = orb::SecretStoreEmulator::Start(store_options, logger.WithName("secret-store"));
    if (!started) {
      std::cerr << "secret store: " << started.error().message() << "\n";
      return 1;
    }
    store = std::move(*started);
  }

  // Absolute paths are printed because Morwick may be started from another directory, where a
  // relative "orb-state/access-token.yaml" would not resolve.
  const std::string root = fs::absolute((*emulator)->RootPath()).string();
  const std::string token_path = fs::absolute(token_file).string();
  std::cout << "orb-emulator listening on " << (*emulator)->BaseURL() << "\n"
            << "root CA: " << root << " (trust it: SSL_CERT_FILE=" << root << ")\n"
            << "configuration credential: " << config_dn << "\n"
            << "zone: " << zone_dn << " (the document's subCaProvider.orbPolicyFolderDN)\n"
            << "access token file: " << token_path << "\n";
  if (store) std::cout << "secret store listening on " << store->BaseURL() << "\n";
  // The snippet is built from the values in use, so it can be pasted as it stands. The URL comes
  // from the running emulator and not from --listen, since port 0 leaves the choice of port to the
  // system.
  std::cout << "Morwick configuration:\n"
            << "  bootstrap:\n"
            << "    orb:\n"
            << "      configurationDN: '" << config_dn << "'\n"
            << "      subCAPolicyDN: '" << zone_dn << "'\n"
            << "      connection:\n"
            << "        inline:\n"
            << "          url: " << (*emulator)->BaseURL() << "\n"
            << "          accessToken:\n"
            << "          - file:\n"
            << "              path: " << token_path << "\n"
            << "              fields: [token]\n"
            << "      csr:\n"
            << "        instanceNaming: '{HOSTNAME}'\n"
            << "      pkcs11:\n"
            << "        clientLibraryPath: /usr/lib/softhsm/libsofthsm2.so\n";
  // Shows another accessToken list: the JWT from a file is exchanged for a store login, which then
  // reads the access token from the secret. The role, JWT and secret path must match those given
  // to the store above.
  if (store) {
    std::cout << "or, with the secret store (put the JWT in a file):\n"
              << "          accessToken:\n"
              << "          - file: {path: <file with 'jwt: " << store_jwt << "'>, fields: [jwt]}\n"
              << "          - hashicorpVaultOAuth: {authInputType: OIDC, authPath: "
                 "/v1/auth/jwt/login, role: morwick, url: "
              << store->BaseURL() << "}\n"
              << "          - hashicorpVaultSecret: {secretPath: /v1/secret/data/morwick, "
                 "fields: [token], url: "
              << store->BaseURL() << "}\n";
  }
  // Nothing more is printed until a signal arrives, so buffered text has to go out now for anyone
  // reading through a pipe.
  std::cout << std::flush;
  int received = 0;
  sigwait(&signals, &received);
  std::cout << "orb-emulator stopping\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
