// iid-forge: makes cloud instance identity documents to try Morwick's
// instance-identity API locally. AWS documents are signed by a test key whose
// certificate Morwick trusts through identityDocument.keySources.awsCertificatesFile;
// Azure and Google tokens are signed with the key that fake-oidc wrote (--key-file),
// whose JWK Set Morwick reads through azureJwksUrl and googleJwksUrl.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "auth/jose_algorithm.h"
#include "auth/jws.h"
#include "fakes/iid/aws_forge.h"
#include "fakes/iid/cloud_claims.h"
#include "pki/files.h"

namespace {

namespace fs = std::filesystem;
namespace iid = morwick::fakes::iid;
using json = nlohmann::json;

std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `text` to `path` with `mode`, replacing what was there.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// The signer kept in `dir` (made there on first use), and the certificates file for
// `region` written beside it.
std::optional<iid::AwsSigner> LoadAwsSigner(const std::string& dir, const std::string& region) {
  const std::string cert_path = dir + "/aws-signer.pem";
  const std::string key_path = dir + "/aws-signer-key.pem";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::optional<iid::AwsSigner> signer;
  auto cert = ReadText(cert_path);
  auto key = ReadText(key_path);
  if (cert && key) {
    auto loaded = iid::AwsSigner::FromPEM(*cert, *key);
    if (!loaded) {
      std::cerr << "cannot read the signer in " << dir << ": " << loaded.error().message() << "\n";
      return std::nullopt;
    }
    signer = std::move(*loaded);
  } else {
    auto made = iid::AwsSigner::New();
    if (!made) {
      std::cerr << made.error().message() << "\n";
      return std::nullopt;
    }
    signer = std::move(*made);
    if (!WriteFile(key_path, signer->KeyPEM(), 0600) ||
        !WriteFile(cert_path, signer->CertificatePEM(), 0644)) {
      std::cerr << "cannot write the signer to " << dir << "\n";
      return std::nullopt;
    }
  }
  const std::string certificates_path = dir + "/aws-certificates.json";
  if (!WriteFile(certificates_path, signer->CertificatesJSON(region), 0644)) {
    std::cerr << "cannot write " << certificates_path << "\n";
    return std::nullopt;
  }
  std::cerr << "awsCertificatesFile: " << fs::absolute(certificates_path).string() << "\n";
  return signer;
}

struct TokenOptions {
  std::string key_file;
  std::string key_id;
  std::string algorithm = "ES256";
  std::string issuer = "https://iid-forge.local";
  int lifetime_seconds = 3600;
};

void AddTokenOptions(CLI::App* command, TokenOptions& options) {
  command
      ->add_option("--key-file", options.key_file,
                   "the signing key that fake-oidc wrote with its --key-file")
      ->required();
  command->add_option("--key-id", options.key_id, "its key id, as fake-oidc printed it")
      ->required();
  command->add_option("--algorithm", options.algorithm, "the key's algorithm (fake-oidc's)")
      ->capture_default_str();
  command->add_option("--lifetime", options.lifetime_seconds, "lifetime in seconds")
      ->capture_default_str();
}

// Prints a token with `claims` signed by the key of `options`; the exit code.
int PrintToken(json claims, const TokenOptions& options) {
  auto alg = morwick::auth::AlgorithmFromName(options.algorithm);
  if (!alg) {
    std::cerr << "unknown --algorithm " << options.algorithm << "\n";
    return 2;
  }
  auto key = morwick::pki::ParsePrivateKeyFile(options.key_file);
  if (!key) {
    std::cerr << key.error().message() << "\n";
    return 1;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  claims["iss"] = options.issuer;
  claims["iat"] = now;
  claims["exp"] = now + options.lifetime_seconds;
  auto token = morwick::auth::SignCompactJWS(**key, *alg, claims.dump(), {options.key_id, "JWT"});
  if (!token) {
    std::cerr << token.error().message() << "\n";
    return 1;
  }
  std::cout << *token << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "iid-forge: makes cloud instance identity documents for trying Morwick's "
      "/v1/iidcertificaterequest API locally. Documents go to standard output, notes to "
      "standard error."};
  app.require_subcommand(1);

  std::string dir = "iid-forge";
  std::string account = "123456789012";
  std::string region = "eu-test-1";
  std::string instance_id = "i-0123456789abcdef0";
  CLI::App* aws = app.add_subcommand(
      "aws",
      "an EC2 instance identity document signed as PKCS#7 (PEM) by a test key kept in --dir; "
      "writes <dir>/aws-certificates.json, the file to name in "
      "identityDocument.keySources.awsCertificatesFile");
  aws->add_option("--dir", dir, "where the test key and the certificates file are kept")
      ->capture_default_str();
  aws->add_option("--account", account, "accountId")->capture_default_str();
  aws->add_option("--region", region, "region (the certificates file lists it)")
      ->capture_default_str();
  aws->add_option("--instance-id", instance_id, "instanceId")->capture_default_str();

  TokenOptions azure_options;
  std::string subscription = "00000000-0000-0000-0000-000000000001";
  std::string object_id = "11111111-2222-3333-4444-555555555555";
  CLI::App* azure = app.add_subcommand(
      "azure", "an Azure managed-identity access token (xms_mirid and oid claims)");
  AddTokenOptions(azure, azure_options);
  azure->add_option("--subscription", subscription, "subscription id")->capture_default_str();
  azure->add_option("--object-id", object_id, "oid")->capture_default_str();

  TokenOptions google_options;
  std::string project = "my-project-123";
  int64_t project_number = 42;
  std::string zone = "us-central1-a";
  std::string google_instance = "4711";
  CLI::App* google =
      app.add_subcommand("google", "a Google Compute Engine instance identity token (full format)");
  AddTokenOptions(google, google_options);
  google->add_option("--project", project, "project_id")->capture_default_str();
  google->add_option("--project-number", project_number, "project_number")->capture_default_str();
  google->add_option("--zone", zone, "zone")->capture_default_str();
  google->add_option("--instance-id", google_instance, "instance_id")->capture_default_str();

  CLI11_PARSE(app, argc, argv);

  if (aws->parsed()) {
    std::optional<iid::AwsSigner> signer = LoadAwsSigner(dir, region);
    if (!signer) return 1;
    auto document = signer->Sign(iid::AwsIdentityDocument(account, region, instance_id));
    if (!document) {
      std::cerr << document.error().message() << "\n";
      return 1;
    }
    std::cout << *document;
    return 0;
  }
  if (azure->parsed()) return PrintToken(iid::AzureClaims(subscription, object_id), azure_options);
  return PrintToken(iid::GoogleClaims(project, project_number, zone, google_instance),
                    google_options);
}
