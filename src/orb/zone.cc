/*
 * Turns a zone's server policy record into request defaults and request rules, then applies both
 * to a certificate request. ToZoneConfig collects the defaults and ToPolicy builds regular
 * expressions and a list of permitted keys; UpdateCertificateRequest fills gaps in the request,
 * and ValidateCertificateRequest reports the first broken rule. Filling has to come before
 * validation, because an empty subject list is tested as empty text, which a locked nonempty value
 * refuses. Patterns are searched for anywhere in a value, so whole-value matching rests on the
 * anchors in the pattern text.
 */
#include "orb/zone.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "keys/key_config.h"
#include "orb/errors.h"

namespace morwick::orb {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  // std::toupper is undefined for negative values other than EOF, and a plain char can be negative
  // for non-ASCII bytes, hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// MatchesAny searches inside the value, so without ^ and $ the pattern "Acme" would also accept
// "Acme Ltd".
std::string Anchor(std::string_view pattern) {
  std::string anchored;
  anchored.reserve(pattern.size() + 2);
  if (!pattern.starts_with('^')) anchored.push_back('^');
  anchored.append(pattern);
  if (!pattern.ends_with('$')) anchored.push_back('$');
  return anchored;
}

// Escaping comes before anchoring, or the anchors would be escaped too. "a.b" becomes "^a\.b$",
// and an empty value becomes "^$", which accepts only empty text.
std::string Literal(std::string_view value) { return Anchor(QuoteMeta(value)); }

std::vector<std::string> DomainPatterns(const std::vector<std::string>& domains, bool wildcards) {
  std::vector<std::string> patterns;
  for (std::string_view domain : domains) {
    // A leading dot demands at least one label in front: ".example.com" accepts "a.example.com"
    // but not "example.com", while "example.com" accepts both. The dot is removed because the
    // label pattern already ends in one.
    const bool label_required = domain.starts_with(".");
    if (label_required) domain.remove_prefix(1);
    // The asterisk is the only difference between the classes, so for "example.com" the name
    // "*.example.com" matches only with wildcards allowed.
    const std::string label = wildcards ? "[\\p{L}\\p{N}-*]+\\." : "[\\p{L}\\p{N}-]+\\.";
    patterns.push_back(
        Anchor("(" + label + ")" + (label_required ? "+" : "*") + QuoteMeta(domain)));
  }
  return patterns;
}

std::vector<std::string> LockedOrAny(const LockedText& field) {
  if (field.locked) return {Literal(field.value)};
  return {".*"};
}

// An empty list is a refusal, not a missing rule: MatchesAny finds no pattern in it, so a value
// tested against it fails.
std::vector<std::string> AnyIf(bool allowed) {
  if (allowed) return {".*"};
  return {};
}

// Whether `value` matches at least one pattern; a pattern that does not compile
// matches nothing.
bool MatchesAny(const std::string& value, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    // Quiet stops RE2 from logging a pattern that does not compile. The pattern is compiled again
    // for each value tested.
    RE2 re(pattern, RE2::Quiet);
    if (re.ok() && RE2::PartialMatch(value, re)) return true;
  }
  return false;
}

// Every member matches; an empty list is checked as one empty text.
bool AllMatch(const std::vector<std::string>& values, const std::vector<std::string>& patterns) {
  // This is why a locked field cannot be left out: "^Acme$" fails on the empty text, whereas ".*"
  // accepts it.
  if (values.empty()) return MatchesAny("", patterns);
  return std::ranges::all_of(values, [&](const std::string& v) { return MatchesAny(v, patterns); });
}

bool Contains(const auto& list, const auto& value) {
  return std::ranges::find(list, value) != list.end();
}

// The walk over the allowed configurations; nullopt when no configuration answers.
std::optional<bool> KeyAnswer(const AllowedKeyConfiguration& allowed, const ZoneRequest& request) {
  // For RSA and ECDSA, a configuration of the request's own type settles the matter, and false is
  // a final refusal. Only nullopt lets KeyAccepted try the next configuration.
  if (allowed.key_type == request.key_type) {
    switch (request.key_type) {
      case KeyType::kRSA:
        // The length must equal a listed size: with 2048 and 4096 listed, 3072 is refused. An
        // empty list refuses every length.
        return Contains(allowed.key_sizes, request.key_length);
      case KeyType::kECDSA: {
        // A request without a curve is judged as P256, the same fallback that ParseCurve has.
        const EllipticCurve curve =
            request.key_curve == EllipticCurve::kNone ? EllipticCurve::kP256 : request.key_curve;
        return Contains(allowed.key_curves, curve);
      }
      case KeyType::kED25519:
        if (request.key_curve == EllipticCurve::kNone ||
            request.key_curve == EllipticCurve::kED25519) {
          return true;
        }
        return std::nullopt;
      case KeyType::kUnknown:
        return std::nullopt;
    }
  }
  // ED25519 may also be permitted as a curve of an ECDSA entry, which is how ToPolicy offers it
  // when the key algorithm is not locked.
  if (request.key_type == KeyType::kED25519 && allowed.key_type == KeyType::kECDSA) {
    return Contains(allowed.key_curves, EllipticCurve::kED25519);
  }
  return std::nullopt;
}

bool KeyAccepted(const ZonePolicy& policy, const ZoneRequest& request) {
  // The first configuration that answers decides. Given one RSA entry for 2048 and a second for
  // 4096, a 4096-bit key is refused at the first, so all sizes of a type belong in one entry.
  for (const AllowedKeyConfiguration& allowed : policy.allowed_key_configurations) {
    if (std::optional<bool> answer = KeyAnswer(allowed, request)) return *answer;
  }
  return false;
}

}  // namespace

std::string_view KeyTypeName(KeyType type) {
  switch (type) {
    case KeyType::kRSA:
      return "RSA";
    case KeyType::kECDSA:
      return "ECDSA";
    case KeyType::kED25519:
      return "ED25519";
    case KeyType::kUnknown:
      break;
  }
  return "unknown";
}

std::string_view CurveName(EllipticCurve curve) {
  switch (curve) {
    case EllipticCurve::kP521:
      return "P521";
    case EllipticCurve::kP256:
      return "P256";
    case EllipticCurve::kP384:
      return "P384";
    case EllipticCurve::kED25519:
      return "ED25519";
    case EllipticCurve::kNone:
      break;
  }
  return "";
}

EllipticCurve ParseCurve(std::string_view text) {
  const std::string upper = Upper(text);
  if (upper == "P384" || upper == "P-384") return EllipticCurve::kP384;
  if (upper == "P521" || upper == "P-521") return EllipticCurve::kP521;
  if (upper == "ED25519") return EllipticCurve::kED25519;
  return EllipticCurve::kP256;
}

base::Result<KeyType> ParseKeyType(std::string_view algorithm, std::string_view curve) {
  const std::string upper = Upper(algorithm);
  if (upper == "RSA") return KeyType::kRSA;
  if (upper == "EC" || upper == "ECC" || upper == "ECDSA") {
    // The curve picks the type: "EC" with "ed25519" gives kED25519, while "EC" with an empty or
    // unknown curve reads as P256 and gives kECDSA.
    return ParseCurve(curve) == EllipticCurve::kED25519 ? KeyType::kED25519 : KeyType::kECDSA;
  }
  return base::Fail("%w: unknown key type: %s", ErrUserData(), algorithm);
}

std::string QuoteMeta(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The set includes the backslash itself, so one in the text is doubled and cannot escape the
    // character after it.
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void SetKeyFields(const keys::PublicKey& key, ZoneRequest& request) {
  switch (key.Algorithm()) {
    case keys::PublicKeyAlgorithm::kRSA:
      request.key_type = KeyType::kRSA;
      request.key_length = key.Bits();
      break;
    case keys::PublicKeyAlgorithm::kECDSA:
      request.key_type = KeyType::kECDSA;
      request.key_curve = ParseCurve(keys::CurveName(key.Curve()));
      break;
    case keys::PublicKeyAlgorithm::kEd25519:
      request.key_type = KeyType::kED25519;
      request.key_curve = EllipticCurve::kED25519;
      break;
    default:
      request.key_type = KeyType::kUnknown;
      break;
  }
}

// The locked flags are not read here: a value serves as a default whether or not the policy locks
// it.
ZoneConfiguration ToZoneConfig(const ServerPolicy& policy) {
  ZoneConfiguration zone;
  zone.country = policy.subject.country.value;
  zone.organization = policy.subject.organization.value;
  zone.organizational_unit = policy.subject.organizational_unit.values;
  zone.province = policy.subject.state.value;
  zone.locality = policy.subject.city.value;
  const ServerKeyPair& pair = policy.key_pair;
  base::Result<KeyType> type = ParseKeyType(pair.key_algorithm.value, pair.elliptic_curve.value);
  // An unknown algorithm name is no error here; the zone is left without a key configuration.
  // ToPolicy does fail on such a name when it is locked.
  if (type) {
    AllowedKeyConfiguration key{*type, {}, {}};
    // Zero counts as no size and must stay out of the list, whose first element becomes the
    // default RSA length.
    if (pair.key_size.value != 0) key.key_sizes.push_back(static_cast<int>(pair.key_size.value));
    if (!pair.elliptic_curve.value.empty()) {
      key.key_curves.push_back(ParseCurve(pair.elliptic_curve.value));
    }
    zone.key_configuration = std::move(key);
  }
  return zone;
}

base::Result<ZonePolicy> ToPolicy(const ServerPolicy& server) {
  ZonePolicy policy;
  const bool has_domains = !server.whitelisted_domains.empty();
  const std::vector<std::string> domains =
      DomainPatterns(server.whitelisted_domains, server.wildcards_allowed);
  policy.subject_cn_regexes = has_domains ? domains : std::vector<std::string>{".*"};
  const LockedTexts& ou = server.subject.organizational_unit;
  if (ou.locked) {
    // Each locked unit becomes its own pattern and a requested unit needs to match just one, so a
    // request may name only some of them.
    for (const std::string& value : ou.values) policy.subject_ou_regexes.push_back(Literal(value));
  } else {
    policy.subject_ou_regexes = {".*"};
  }
  policy.subject_o_regexes = LockedOrAny(server.subject.organization);
  policy.subject_l_regexes = LockedOrAny(server.subject.city);
  policy.subject_st_regexes = LockedOrAny(server.subject.state);
  policy.subject_c_regexes = LockedOrAny(server.subject.country);
  policy.dns_san_regexs = has_domains ? domains : AnyIf(server.subj_alt_name_dns_allowed);
  policy.ip_san_regexs = AnyIf(server.subj_alt_name_ip_allowed);
  policy.email_san_regexs = AnyIf(server.subj_alt_name_email_allowed);
  policy.uri_san_regexs = AnyIf(server.subj_alt_name_uri_allowed);
  policy.upn_san_regexs = AnyIf(server.subj_alt_name_upn_allowed);

  const ServerKeyPair& pair = server.key_pair;
  std::vector<int> sizes = {1024, 2048, 3072, 4096, 8192};
  // A locked size acts as a minimum: 3000 leaves 3072, 4096 and 8192. Above 8192 nothing is left,
  // and KeyAnswer then refuses every RSA key.
  if (pair.key_size.locked) std::erase_if(sizes, [&](int s) { return s < pair.key_size.value; });
  std::vector<EllipticCurve> curves = {EllipticCurve::kP521, EllipticCurve::kP256,
                                       EllipticCurve::kP384, EllipticCurve::kED25519};
  if (pair.elliptic_curve.locked) curves = {ParseCurve(pair.elliptic_curve.value)};
  if (pair.key_algorithm.locked) {
    base::Result<KeyType> type = ParseKeyType(pair.key_algorithm.value, pair.elliptic_curve.value);
    if (!type) return std::unexpected(type.error());
    if (*type == KeyType::kRSA) {
      policy.allowed_key_configurations.push_back({*type, sizes, {}});
    } else {
      policy.allowed_key_configurations.push_back({*type, {}, curves});
    }
  } else {
    // Without a locked algorithm, ED25519 has no entry of its own; it passes through the ECDSA
    // entry as long as `curves` contains it.
    policy.allowed_key_configurations.push_back({KeyType::kRSA, sizes, {}});
    policy.allowed_key_configurations.push_back({KeyType::kECDSA, {}, curves});
  }
  policy.allow_wildcards = server.wildcards_allowed;
  policy.allow_key_reuse = server.private_key_reuse_allowed;
  return policy;
}

void UpdateCertificateRequest(const ZoneConfiguration& zone, ZoneRequest& request) {
  pki::Name& subject = request.subject;
  // The pairs hold pointers so that the loop writes to the request's own lists. A list that
  // already has entries is kept even if it conflicts with a locked value; validation reports that.
  for (auto [list, value] :
       {std::pair{&subject.organization, &zone.organization},
        std::pair{&subject.country, &zone.country}, std::pair{&subject.province, &zone.province},
        std::pair{&subject.locality, &zone.locality}}) {
    if (list->empty() && !value->empty()) list->push_back(*value);
  }
  if (subject.organizational_unit.empty() && !zone.organizational_unit.empty()) {
    subject.organizational_unit = zone.organizational_unit;
  }
  // Unlike the subject and key fields, this one is overwritten even when the request already has a
  // value.
  request.signature_algorithm = zone.hash_algorithm != 0 ? zone.hash_algorithm : kSHA256WithRSA;
  if (zone.key_configuration) {
    const AllowedKeyConfiguration& key = *zone.key_configuration;
    // The type is settled first because the length and curve steps below depend on it. A new
    // ZoneRequest starts as kRSA, so the zone's type is used only after a caller has set another
    // value, such as kUnknown.
    if (request.key_type != KeyType::kRSA && request.key_type != KeyType::kECDSA &&
        request.key_type != KeyType::kED25519) {
      request.key_type = key.key_type;
    }
    if (request.key_type == KeyType::kRSA && request.key_length == 0 && !key.key_sizes.empty()) {
      request.key_length = key.key_sizes.front();
    }
    if (request.key_type == KeyType::kECDSA && request.key_curve == EllipticCurve::kNone &&
        !key.key_curves.empty()) {
      request.key_curve = key.key_curves.front();
    }
  } else if (request.key_type == KeyType::kRSA && request.key_length == 0) {
    request.key_length = 2048;
  }
}

base::Status ValidateCertificateRequest(const ZonePolicy& policy, const ZoneRequest& request) {
  const pki::Name& subject = request.subject;
  if (!MatchesAny(subject.common_name, policy.subject_cn_regexes)) {
    return base::Fail("common name %s is not allowed in this policy: %v", subject.common_name,
                      policy.subject_cn_regexes);
  }
  // DNS names do not go through AllMatch: a request without any passes here, whereas AllMatch
  // would test the empty text and fail it against a pattern for "example.com".
  if (!request.dns_names.empty() &&
      !std::ranges::all_of(request.dns_names, [&](const std::string& name) {
        return MatchesAny(name, policy.dns_san_regexs);
      })) {
    return base::Fail("DNS SANs %v do not match regular expressions: %v", request.dns_names,
                      policy.dns_san_regexs);
  }
  struct Check {
    const std::vector<std::string>& values;
    const std::vector<std::string>& patterns;
    std::string_view message;
  };
  for (const Check& check : {
           Check{subject.organization, policy.subject_o_regexes,
                 "organization %v doesn't match regular expressions: %v"},
           Check{subject.organizational_unit, policy.subject_ou_regexes,
                 "organization unit %v doesn't match regular expressions: %v"},
           Check{subject.province, policy.subject_st_regexes,
                 "state (province) %v doesn't match regular expressions: %v"},
           Check{subject.locality, policy.subject_l_regexes,
                 "location %v doesn't match regular expressions: %v"},
           Check{subject.country, policy.subject_c_regexes,
                 "country %v doesn't match regular expressions: %v"},
       }) {
    if (!AllMatch(check.values, check.patterns)) {
      return base::Fail(check.message, check.values, check.patterns);
    }
  }
  // An empty list means no restriction on keys, so it must be tested before KeyAccepted, which
  // answers false for it.
  if (!policy.allowed_key_configurations.empty() && !KeyAccepted(policy, request)) {
    return base::Fail(
        "the requested Key Type and Size do not match any of the allowed Key Types and Sizes");
  }
  return {};
}

}  // namespace morwick::orb
