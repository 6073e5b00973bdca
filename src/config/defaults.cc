/*
 * Fills the gaps of a configuration in place: a field that is empty, zero or absent gets its
 * built-in value. The bootstrap, controller, server and acme blocks act just when their section is
 * present, while a missing signer is created in every case. Nested optional records are emplaced
 * before the fields inside them are read. Since the signer and server.authentication come into
 * being here, ForbiddenFieldsIn would report them afterwards, so ValidateAndMerge has to run
 * first.
 */
#include <cstdlib>

#include "config/validate.h"

namespace morwick::config {

void Default(Config& config) {
  using namespace std::chrono_literals;
  if (BootstrapSelfSigned* self_signed =
          config.bootstrap.self_signed ? &*config.bootstrap.self_signed : nullptr) {
    if (self_signed->trust_root_directory.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      // An empty TMPDIR counts like an unset one, and the null test must come first because getenv
      // returns null for an unset variable.
      self_signed->trust_root_directory = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    if (!self_signed->csr) self_signed->csr.emplace();
    BootstrapSelfSignedCSR& csr = *self_signed->csr;
    if (csr.private_key.algorithm.empty()) csr.private_key.algorithm = "RSA";
    // Depends on the algorithm chosen just above: an empty algorithm becomes RSA and so gets 2048.
    // A name other than RSA or ECDSA keeps size 0.
    if (csr.private_key.size == 0) {
      if (csr.private_key.algorithm == "RSA") csr.private_key.size = 2048;
      if (csr.private_key.algorithm == "ECDSA") csr.private_key.size = 256;
    }
    if (csr.duration.empty()) csr.duration = "2160h";
    if (csr.common_name.empty()) csr.common_name = "morwick";
  }
  if (config.controller) {
    Controller& controller = *config.controller;
    if (controller.leader_election_namespace.empty()) {
      controller.leader_election_namespace = "cert-manager";
    }
    // Negative durations are replaced as well as zero.
    if (controller.max_csr_duration <= 0ns) controller.max_csr_duration = 24h;
    if (controller.cert_manager) {
      if (!controller.cert_manager->check_approval) controller.cert_manager->check_approval = true;
      if (!controller.cert_manager->ca_root_chain_population) {
        controller.cert_manager->ca_root_chain_population = false;
      }
    }
  }
  if (config.server && !config.server->authentication) config.server->authentication.emplace();
  if (!config.signer) config.signer.emplace();
  if (config.acme) {
    Acme& acme = *config.acme;
    if (!acme.external_account_required) acme.external_account_required = true;
    if (!acme.validation) acme.validation.emplace();
    AcmeValidation& validation = *acme.validation;
    if (validation.timeout.empty()) validation.timeout = "10s";
    if (validation.attempts == 0) validation.attempts = 3;
    if (validation.allowed_networks.empty()) validation.allowed_networks = {"0.0.0.0/0", "::/0"};
    if (validation.http01_port == 0) validation.http01_port = 80;
    if (validation.tls_alpn01_port == 0) validation.tls_alpn01_port = 443;
    if (!acme.store) acme.store.emplace();
    // The SQLite path is filled in when no storage location is named at all; a
    // postgres_connection_file alone is enough to leave it empty.
    if (acme.store->sqlite_path.empty() && acme.store->postgres_connection.empty() &&
        acme.store->postgres_connection_file.empty()) {
      acme.store->sqlite_path = "/var/lib/morwick/acme.db";
    }
    if (!acme.rate_limits) acme.rate_limits.emplace();
    AcmeRateLimits& limits = *acme.rate_limits;
    if (limits.orders_per_account_per_hour == 0) limits.orders_per_account_per_hour = 300;
    if (limits.requests_per_address_per_minute == 0) limits.requests_per_address_per_minute = 1200;
    if (!acme.crl) acme.crl.emplace();
    if (!acme.crl->enabled) acme.crl->enabled = false;
    if (acme.crl->validity.empty()) acme.crl->validity = "24h";
  }
}

}  // namespace morwick::config
