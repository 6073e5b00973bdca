/*
 * Runs the public server on a loopback port and fetches the trust chain over HTTP while the signer
 * behind it passes through three states: nothing stored, a bundle without certificates, and a full
 * chain. One server and one signer serve the whole test, so the order of the stores decides what
 * each fetch sees.
 */
#include "signer/public_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "pki/encode.h"
#include "signer/inmemory.h"
#include "signer/signer_fixture.h"
#include "testing/background.h"
#include "testing/http_client.h"

namespace morwick::signer {
namespace {

using namespace testing;

TEST(PublicServerTest, ServesTheChainRootFirst) {
  RecordingManager manager;
  auto signer = *InMemorySigner::New(log::Logger(), manager);
  // Port 0 lets the system pick a free port, so the URL is built from `Port()` only after the
  // server reports ready.
  auto server = NewPublicServer(log::Logger(), manager, signer, 0);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(manager.Check("server/public_server").error().message(), "not ready");
  // Starts the server on its own thread. Being declared after `server`, it is destroyed first,
  // which cancels and joins that thread.
  morwick::testing::Background running(*server);
  ASSERT_TRUE((*server)->WaitForReady(base::Context::Background()).has_value());
  EXPECT_TRUE(manager.Check("server/public_server").has_value());
  const std::string url = base::Sprintf("http://127.0.0.1:%d/chain", *(*server)->Port());

  auto missing = morwick::testing::HttpFetch(url);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body,
            "failed obtaining trust chain: no in memory certificate private key bundle set\n");

  const TestChain chain = MakeChain();
  CryptoBundle empty = MakeBundle(chain, chain.key);
  // Here the signer does return a bundle, but one with no certificates, which gives 503 instead of
  // the 500 for a failed get.
  empty.certificate_bundle = std::make_shared<CertificateBundle>();
  ASSERT_TRUE(signer->Store(base::Context::Background(), empty).has_value());
  auto unavailable = morwick::testing::HttpFetch(url);
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, "trust chain not available\n");

  ASSERT_TRUE(signer->Store(base::Context::Background(), MakeBundle(chain, chain.key)).has_value());
  morwick::testing::HttpOptions post;
  post.method = "POST";  // no method restriction
  auto served = morwick::testing::HttpFetch(url, post);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.headers["content-type"], "text/plain; charset=utf-8");
  // `MakeBundle` lists the intermediate before the root; the response has them the other way
  // round.
  EXPECT_EQ(served.body, nlohmann::json({{"certificates",
                                          {pki::EncodeX509(chain.root),
                                           pki::EncodeX509(chain.intermediate)}}})
                             .dump());
  // Checks the raw text as well: compact JSON, with PEM line breaks escaped as backslash and n.
  EXPECT_TRUE(served.body.starts_with("{\"certificates\":[\"-----BEGIN CERTIFICATE-----\\n"));
  EXPECT_EQ(morwick::testing::HttpFetch(base::Sprintf("http://127.0.0.1:%d/", *(*server)->Port()))
                .status,
            404);
}

}  // namespace
}  // namespace morwick::signer
