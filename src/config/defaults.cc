#include <cstdlib>

#include "config/validate.h"

namespace morwick::config {

void Default(Config& config) {
  using namespace std::chrono_literals;
  if (BootstrapSelfSigned* self_signed =
          config.bootstrap.self_signed ? &*config.bootstrap.self_signed : nullptr) {
    if (self_signed->trust_root_directory.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      self_signed->trust_root_directory = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }
    if (!self_signed->csr) self_signed->csr.emplace();
    BootstrapSelfSignedCSR& csr = *self_signed->csr;
    if (csr.private_key.algorithm.empty()) csr.private_key.algorithm = "RSA";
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
}

}  // namespace morwick::config
