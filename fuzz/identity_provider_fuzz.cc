// The documents of an identity provider: an OIDC discovery document and the JWK Set
// it points to, served by a fake client to the discovery and key-set code. The input
// is the discovery document, a NUL byte, then the key set; the first byte of each
// picks the status and media type its answer gets.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/oidc_discovery.h"
#include "fuzz/check.h"

namespace {

using namespace morwick;

constexpr std::string_view kIssuer = "https://issuer.example";

// Answers discovery requests with one document and every other request with the other.
class Documents final : public runtime::HttpRoundTripper {
 public:
  Documents(std::string_view discovery, std::string_view key_set)
      : discovery_(Answer(discovery)), key_set_(Answer(key_set)) {}

  base::Result<runtime::ClientResponse> RoundTrip(const base::Context&,
                                                  const runtime::ClientRequest& request) override {
    ++requests_;
    return request.url.ends_with("/.well-known/openid-configuration") ? discovery_ : key_set_;
  }
  int requests() const { return requests_; }

 private:
  static runtime::ClientResponse Answer(std::string_view text) {
    runtime::ClientResponse response;
    const uint8_t flags = text.empty() ? 0 : static_cast<uint8_t>(text.front());
    if (!text.empty()) text.remove_prefix(1);
    response.status = (flags & 1) != 0 ? 500 : 200;
    response.headers.Set("Content-Type", (flags & 2) != 0 ? "text/plain" : "application/json");
    response.body.assign(text);
    return response;
  }

  runtime::ClientResponse discovery_;
  runtime::ClientResponse key_set_;
  int requests_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::AsText(data, size);
  const size_t split = input.find('\0');
  auto client = std::make_shared<Documents>(input.substr(0, split), split == std::string_view::npos
                                                                        ? std::string_view()
                                                                        : input.substr(split + 1));
  auto discovered =
      auth::KeySetFromOIDCDiscovery(base::Context::Background(), client, std::string(kIssuer), {});
  // Discovery, then at most the first fetch of the key set.
  MORWICK_FUZZ_CHECK(client->requests() <= 2);
  if (!discovered) return 0;
  MORWICK_FUZZ_CHECK(discovered->issuer == kIssuer);
  MORWICK_FUZZ_CHECK(!discovered->algorithms.empty());
  MORWICK_FUZZ_CHECK(discovered->key_set != nullptr);
  return 0;
}
