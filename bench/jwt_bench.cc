// Validating a bearer JWT through the custom-claims authenticator with the key set
// cached, next to the bare signature verification of a token with OpenSSL
// (BM_RawVerify), per algorithm, so that the validator's overhead over the signature
// check reads as a ratio. BM_ValidateJWT presents the same token again and again, as
// one client does until its token expires, and so mostly measures the memory of
// verified signatures; BM_ValidateJWTCold presents a distinct token every time (many
// clients, or tokens minted per request), which that memory never holds.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>
#include <vector>

#include "auth/custom_claims.h"
#include "auth/ecdsa_signature.h"
#include "auth/jws.h"
#include "auth/jwt_custom_claims.h"
#include "auth/verified_signatures.h"
#include "base/base64.h"
#include "base/openssl.h"
#include "fakes/oidc/oidc_provider.h"
#include "keys/digest.h"

namespace morwick::auth {
namespace {

// Registers components without running a manager.
class NullManager final : public runtime::Interface {
 public:
  base::Status Add(std::shared_ptr<runtime::Runnable>) override { return base::Ok(); }
  base::Status AddReadyzCheck(std::string, ReadyzChecker) override { return base::Ok(); }
  base::Status Start(const base::Context&) override { return base::Ok(); }
};

// Distinct tokens per fixture: more than twice the memory of verified signatures
// holds, so that presented in turn each has been forgotten before it comes again.
constexpr size_t kColdTokens = 2 * VerifiedSignatures::kCapacity + 1;

// A provider whose key set a started custom-claims authenticator has fetched, a
// token it accepts, and kColdTokens distinct ones.
struct Fixture {
  explicit Fixture(Algorithm alg) {
    provider = std::move(*fakes::oidc::Provider::Start({.https = false, .algorithm = alg}));
    config::JWTCustomClaims jwt;
    jwt.jwks = config::JWTJWKSAuthenticator{{provider->JWKSURL()}};
    config::Authorization authz;
    authz.configuration = "prod";
    NullManager manager;
    authenticator = *NewCustomClaims(manager, jwt, authz);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    runner = std::thread([this, ctx = ctx] { (void)authenticator->Start(ctx); });
    while (!authenticator->Ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    token = Mint("");
    for (size_t i = 0; i < kColdTokens; ++i) cold_tokens.push_back(Mint(std::to_string(i)));
  }
  std::string Mint(const std::string& token_id) {
    nlohmann::json claims = {{"sub", "svc-a"},
                             {std::string(kConfigurationClaim), "prod"},
                             {std::string(kAllowedPoliciesClaim), {"web", "api"}}};
    if (!token_id.empty()) claims["jti"] = token_id;
    return *provider->Mint(std::move(claims));
  }
  ~Fixture() {
    stop();
    runner.join();
  }

  std::unique_ptr<fakes::oidc::Provider> provider;
  std::shared_ptr<JWTCustomClaims> authenticator;
  base::CancelFunc stop;
  std::thread runner;
  std::string token;
  std::vector<std::string> cold_tokens;
};

// Made on first use and destroyed by main before the process exits, so that no
// server or fetch task outlives the objects it uses.
std::unique_ptr<Fixture> es256_fixture;
std::unique_ptr<Fixture> rs256_fixture;

Fixture& FixtureFor(Algorithm alg) {
  std::unique_ptr<Fixture>& f = alg == Algorithm::kES256 ? es256_fixture : rs256_fixture;
  if (!f) f = std::make_unique<Fixture>(alg);
  return *f;
}

void BM_ValidateJWT(benchmark::State& state, Algorithm alg) {
  Fixture& f = FixtureFor(alg);
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto result = f.authenticator->Validate(ctx, f.token);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
}

void BM_ValidateJWTCold(benchmark::State& state, Algorithm alg) {
  Fixture& f = FixtureFor(alg);
  const auto ctx = base::Context::Background();
  size_t next = 0;
  for (auto _ : state) {
    auto result = f.authenticator->Validate(ctx, f.cold_tokens[next]);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
    next = next + 1 == f.cold_tokens.size() ? 0 : next + 1;
  }
}

// One EVP verification of the token's signing input, the signature already decoded
// (and, for ECDSA, already in DER).
void BM_RawVerify(benchmark::State& state, Algorithm alg) {
  Fixture& f = FixtureFor(alg);
  const std::string& token = f.token;
  const std::string input = token.substr(0, token.rfind('.'));
  std::vector<uint8_t> signature =
      *base::Base64Decode(token.substr(token.rfind('.') + 1), base::kRawUrlBase64);
  if (alg == Algorithm::kES256) signature = *EcdsaRawToDer(signature);
  EVP_PKEY* key = f.provider->CurrentKey()->Public().pkey();
  const EVP_MD* md = keys::HashMd(keys::Hash::kSHA256);
  for (auto _ : state) {
    base::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    const bool ok =
        EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                         reinterpret_cast<const uint8_t*>(input.data()), input.size()) == 1;
    if (!ok) state.SkipWithError("verification failed");
  }
}

BENCHMARK_CAPTURE(BM_ValidateJWT, ES256, Algorithm::kES256);
BENCHMARK_CAPTURE(BM_ValidateJWTCold, ES256, Algorithm::kES256);
BENCHMARK_CAPTURE(BM_RawVerify, ES256, Algorithm::kES256);
BENCHMARK_CAPTURE(BM_ValidateJWT, RS256, Algorithm::kRS256);
BENCHMARK_CAPTURE(BM_ValidateJWTCold, RS256, Algorithm::kRS256);
BENCHMARK_CAPTURE(BM_RawVerify, RS256, Algorithm::kRS256);

}  // namespace
}  // namespace morwick::auth

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  morwick::auth::es256_fixture.reset();
  morwick::auth::rs256_fixture.reset();
  return 0;
}
