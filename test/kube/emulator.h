// A started API-server emulator and a client configured for it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fakes/kube/api_server.h"
#include "kube/client.h"
#include "kube/load_rest_config.h"

namespace morwick::kube {

struct Emulator {
  std::unique_ptr<fakes::kube::ApiServer> server;
  RestConfig config;

  static Emulator Start(const fakes::kube::ApiServerOptions& options = {}) {
    Emulator e;
    auto server = fakes::kube::ApiServer::Start(options);
    EXPECT_TRUE(server.has_value()) << server.error().message();
    e.server = std::move(*server);
    e.config.host = e.server->url();
    e.config.ca_data = e.server->ca_pem();
    e.config.bearer_token = e.server->token();
    return e;
  }

  std::shared_ptr<Client> NewClient(ClientOptions options = {}) const {
    auto client = Client::New(config, options);
    EXPECT_TRUE(client.has_value());
    return *client;
  }
};

}  // namespace morwick::kube
