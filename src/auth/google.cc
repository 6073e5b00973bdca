/*
 * Authenticates Compute Engine instances by their signed identity tokens. NewGoogle completes the
 * key set options, constructs the authenticator and registers it with the manager; the keys must
 * be fetched at start before Validate can succeed. Validate takes the verified claims, reads the
 * identity document from them, applies the configured limits unless in development mode, and
 * returns the shared authorizer with the token's identity.
 */
#include "auth/google.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/format.h"

namespace morwick::auth {
namespace {

constexpr std::string_view kGoogleParseFailure =
    "failed parsing Google Cloud InstanceIdentityDocument as JWT: ";

// Gives these failures the same prefix as StringClaim's, so callers see one form for malformed
// payloads.
base::Error PayloadError(std::string_view reason) {
  return base::Errorf("failed to parse jwt payload: %w", base::Error(std::string(reason)));
}

// "google"."compute_engine" of the claims; absent or null members are empty.
base::Result<GoogleIdentityDocument> ReadComputeEngine(const nlohmann::json& claims) {
  GoogleIdentityDocument document;
  if (!claims.is_object()) return document;
  auto google = claims.find("google");
  if (google == claims.end() || google->is_null()) return document;
  if (!google->is_object())
    return std::unexpected(PayloadError("claim \"google\" is not an object"));
  auto engine = google->find("compute_engine");
  if (engine == google->end() || engine->is_null()) return document;
  if (!engine->is_object()) {
    return std::unexpected(PayloadError("claim \"google.compute_engine\" is not an object"));
  }
  for (auto [name, field] :
       {std::pair{"instance_id", &document.instance_id},
        std::pair{"project_id", &document.project_id}, std::pair{"zone", &document.zone}}) {
    auto text = StringClaim(*engine, name);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  auto number = engine->find("project_number");
  if (number != engine->end() && !number->is_null()) {
    // The JSON parser stores non-negative integers as unsigned, and is_number_integer is true for
    // those too. Hence the explicit exclusion in the second branch: 9223372036854775808 fails the
    // range test here and must reach the error, not wrap to a negative number.
    if (number->is_number_unsigned() &&
        number->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      document.project_number = static_cast<int64_t>(number->get<uint64_t>());
    } else if (number->is_number_integer() && !number->is_number_unsigned()) {
      document.project_number = number->get<int64_t>();
    } else {
      return std::unexpected(PayloadError("claim \"project_number\" is not a 64-bit integer"));
    }
  }
  return document;
}

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

base::Result<GoogleIdentityDocument> ReadGoogleIdentity(const nlohmann::json& claims) {
  auto document = ReadComputeEngine(claims);
  if (!document) return document;
  // An empty instance_id covers every way the identity can be missing: no `google`, no
  // `compute_engine`, or no `instance_id` in it. Members of the wrong type have already failed
  // with their own message.
  if (document->instance_id.empty())
    return base::Fail("%sgoogle claim not present", kGoogleParseFailure);
  return document;
}

bool IsGoogleProjectID(std::string_view text) {
  // FullMatch anchors both ends, so the length is 6 to 30: one letter, 4 to 28 middle characters,
  // one last letter or digit. The pattern is compiled once and never destroyed, so it stays usable
  // during shutdown.
  static const RE2* const kProjectIdsRegex = new RE2("[a-z][a-z0-9-]{4,28}[a-z0-9]");
  return RE2::FullMatch(text, *kProjectIdsRegex);
}

bool IsGoogleProjectNumber(std::string_view text) {
  static const RE2* const kProjectNumbersRegex = new RE2(R"(\d{1,19})");
  return RE2::FullMatch(text, *kProjectNumbersRegex);
}

Google::Google(const config::GoogleCloudProvider& config, bool devmode, CloudKeySetOptions options)
    : CloudTokenAuthenticator(std::move(options)),
      authorizer_(std::make_shared<const Authorizer>(NewAuthorizer(config.allowed_policies))),
      allowed_regions_(config.regions),
      devmode_(devmode) {
  // The two patterns cannot both match, one needing a leading letter and the other digits
  // throughout, so the order of the tests does not matter.
  for (const std::string& identifier : config.project_identifiers) {
    if (IsGoogleProjectID(identifier)) {
      allowed_project_ids_.push_back(identifier);
    } else if (IsGoogleProjectNumber(identifier)) {
      allowed_project_numbers_.push_back(identifier);
    }
  }
}

base::Result<Authenticated> Google::Validate(const base::Context& ctx,
                                             const AuthenticationToken& token) const {
  auto verified = VerifiedClaims(ctx, token);
  if (!verified) return base::Fail(verified.error());
  auto document = ReadGoogleIdentity(nlohmann::json(*verified));
  if (!document) return base::Fail(document.error());
  // Development mode lifts only these limits; a valid token and an identity document were already
  // required above.
  if (!devmode_) {
    // With both lists empty every project is refused, not admitted. Numbers are compared as
    // decimal text, so a listed "0123" does not match project 123.
    const bool project_allowed =
        Contains(allowed_project_ids_, document->project_id) ||
        (!allowed_project_numbers_.empty() &&
         Contains(allowed_project_numbers_, std::to_string(document->project_number)));
    if (!project_allowed) {
      return base::Fail(
          "not allowed to issue certificate for Google Cloud identity token with project id %s "
          "and project number %d",
          document->project_id, document->project_number);
    }
    if (!allowed_regions_.empty() && std::none_of(allowed_regions_.begin(), allowed_regions_.end(),
                                                  [&](const std::string& region) {
                                                    return document->zone.starts_with(region);
                                                  })) {
      return base::Fail(
          "not allowed to issue certificate for Google Cloud identity token with zone %s",
          document->zone);
    }
  }
  return Authenticated{
      authorizer_, std::make_shared<const GoogleParsedToken>(document->project_id, document->zone,
                                                             document->instance_id)};
}

base::Result<std::shared_ptr<Google>> NewGoogle(runtime::Interface& manager,
                                                const config::GoogleCloudProvider& config,
                                                bool devmode, CloudKeySetOptions options) {
  // The base constructor requires a client, so the defaults are filled in before the object is
  // built.
  auto complete = CompleteKeySetOptions(std::move(options), kGoogleJWKSURL);
  if (!complete) return base::Fail(complete.error());
  auto google = std::make_shared<Google>(config, devmode, std::move(*complete));
  if (auto ok = RegisterJWTAuthenticator(manager, google, "authentication/google"); !ok) {
    return base::Fail(ok.error());
  }
  return google;
}

}  // namespace morwick::auth
