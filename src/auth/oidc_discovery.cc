/*
 * Finds a provider's signing keys from its base URL. KeySetFromOIDCDiscovery validates the URL,
 * fetches the discovery document, decodes it strictly and compares its issuer with the base URL;
 * only then does it load the key set that the document points to. The issuer and algorithms it
 * returns become restrictions in the caller's validator.
 */
#include "auth/oidc_discovery.h"

#include <nlohmann/json.hpp>

#include "auth/jose_algorithm.h"
#include "auth/remote_document.h"
#include "base/format.h"
#include "base/strict_json.h"
#include "base/url.h"

namespace morwick::auth {
namespace {

using json = nlohmann::json;

// Members stay empty when the document omits them or gives null; the checks after decoding deal
// with that.
struct DiscoveryDocument {
  std::string issuer;
  std::string jwks_uri;
  std::vector<std::string> algorithms;
};

base::Status ReadString(const json& doc, const char* name, std::string& out) {
  auto it = doc.find(name);
  // Not an error here: an absent issuer stays empty and then fails the comparison with the base
  // URL.
  if (it == doc.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail("%q is not a string", name);
  out = it->get<std::string>();
  return base::Ok();
}

base::Status Decode(std::string_view body, DiscoveryDocument& out) {
  auto doc = base::ParseStrictJSON(body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("discovery document is not a JSON object");
  if (auto ok = ReadString(*doc, "issuer", out.issuer); !ok) return ok;
  if (auto ok = ReadString(*doc, "jwks_uri", out.jwks_uri); !ok) return ok;
  auto algs = doc->find("id_token_signing_alg_values_supported");
  if (algs != doc->end() && !algs->is_null()) {
    if (!algs->is_array()) return base::Fail("%q is not a list", algs.key());
    for (const json& alg : *algs) {
      if (!alg.is_string()) return base::Fail("%q is not a list of strings", algs.key());
      out.algorithms.push_back(alg.get<std::string>());
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<DiscoveredKeySet> KeySetFromOIDCDiscovery(
    const base::Context& ctx, std::shared_ptr<runtime::HttpRoundTripper> client,
    const std::string& base_url, const KeySetOptions& options) {
  if (auto ok = base::ValidateURL(base_url, options.allow_insecure); !ok)
    return base::Fail(ok.error());
  std::string url = base_url;
  // Avoids a double slash: bases ending in "/idp" and "/idp/" give the same document URL. Only
  // this copy is trimmed; the issuer is compared with base_url as configured, so there the slash
  // counts.
  if (url.ends_with('/')) url.pop_back();
  url += "/.well-known/openid-configuration";
  auto response = FetchDocument(ctx, *client, url);
  if (!response) return base::Fail(response.error());
  if (response->status != 200) {
    return base::Fail("HTTP %s: %s", StatusLine(*response), response->body);
  }
  DiscoveryDocument doc;
  auto decoded = DecodeJSONResponse(*response, [&](std::string_view body) {
    // Decode appends to the algorithms and leaves missing members untouched, so each run has to
    // begin with an empty document.
    doc = {};
    return Decode(body, doc);
  });
  if (!decoded) {
    return base::Fail("failed JSON parsing response body: %w, body: %q", decoded.error(),
                      response->body);
  }
  if (doc.issuer != base_url) {
    return base::Fail(
        "discovery base does not match issuer returned by OIDC discovery: discovery base=%q, "
        "issuer=%q",
        base_url, doc.issuer);
  }
  // The same options apply to the announced key URL, so a caller that does not allow insecure URLs
  // does not allow them here either. This is the last use of `client`, hence the move.
  auto key_set = KeySetFromJWKS(ctx, std::move(client), doc.jwks_uri, options);
  if (!key_set) return base::Fail(key_set.error());
  DiscoveredKeySet out{std::move(*key_set), std::move(doc.issuer), std::move(doc.algorithms)};
  // Covers a list that is absent, null or empty, any of which would otherwise make KeySetValidator
  // refuse each token. Announced names are passed on unfiltered; the validator itself turns down
  // those that are not asymmetric.
  if (out.algorithms.empty()) {
    out.algorithms.assign(AllAsymmetricAlgorithms().begin(), AllAsymmetricAlgorithms().end());
  }
  return out;
}

}  // namespace morwick::auth
