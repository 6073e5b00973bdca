/*
 * Turns the JSON payloads of ACME requests into checked values: order identifiers, contacts, the
 * CSR to finalize and a revocation. Each parser checks a member's presence and type before reading
 * it, and reports a refusal as an ACME problem for the client. Identifiers are brought to one
 * spelling, while the CSR and certificate are only decoded to bytes and not parsed as DER. The
 * accepted revocation reasons form one list, used here and by the metrics.
 */
#include "acme/payloads.h"

#include <algorithm>

#include "acme/problem.h"
#include "base/base64.h"
#include "base/format.h"
#include "pki/ip_address.h"

namespace morwick::acme {

using Json = nlohmann::json;

base::Result<std::vector<Identifier>> ParseOrderIdentifiers(const Json& payload) {
  if (!payload.is_object()) return base::Fail(Malformed("the payload is not an object"));
  // Presence alone refuses the order, even with a null value, so a client learns that its dates
  // would not be followed.
  if (payload.contains("notBefore") || payload.contains("notAfter")) {
    return base::Fail(Malformed("notBefore and notAfter are not supported; the policy decides"));
  }
  const auto list = payload.find("identifiers");
  if (list == payload.end() || !list->is_array() || list->empty()) {
    return base::Fail(Malformed("\"identifiers\" must be a non-empty list"));
  }
  // The limit counts entries as sent, before duplicates are dropped, which also bounds the linear
  // search at the end of the loop.
  if (list->size() > kMaxIdentifiers) {
    return base::Fail(NewProblem(problems::kRejectedIdentifier, 400,
                                 base::Sprintf("more than %d identifiers", kMaxIdentifiers)));
  }
  std::vector<Identifier> identifiers;
  for (const Json& item : *list) {
    if (!item.is_object() || !item.contains("type") || !item["type"].is_string() ||
        !item.contains("value") || !item["value"].is_string()) {
      return base::Fail(Malformed("an identifier needs a string \"type\" and \"value\""));
    }
    Identifier id{item["type"].get<std::string>(), item["value"].get<std::string>()};
    if (id.type == "dns") {
      std::transform(id.value.begin(), id.value.end(), id.value.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Only a leading "*." is set aside for the checks; id.value keeps it. "*.example.com" is
      // checked as "example.com", "*." leaves an empty name and is refused, and "a.*.com" fails on
      // the asterisk.
      const std::string_view name =
          std::string_view(id.value).substr(id.value.starts_with("*.") ? 2 : 0);
      if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.' ||
          name.find("..") != std::string_view::npos ||
          name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") !=
              std::string_view::npos) {
        return base::Fail(NewProblem(problems::kRejectedIdentifier, 400,
                                     base::Sprintf("%q is not a DNS name", id.value)));
      }
    } else if (id.type == "ip") {
      auto ip = pki::ParseIPAddress(id.value);
      if (!ip) {
        return base::Fail(Malformed(base::Sprintf("%q is not an IP address", id.value)));
      }
      // Replaces the client's spelling with the printed form of the parsed address, so that two
      // spellings of one address count as duplicates.
      id.value = pki::IPAddressString(*ip);
    } else {
      return base::Fail(NewProblem(problems::kUnsupportedIdentifier, 400,
                                   base::Sprintf("identifier type %q is not supported", id.type)));
    }
    // The first occurrence stays and later ones are dropped without an error, so the result can be
    // shorter than the request but keeps its order.
    if (std::find(identifiers.begin(), identifiers.end(), id) == identifiers.end()) {
      identifiers.push_back(std::move(id));
    }
  }
  return identifiers;
}

base::Result<std::vector<std::string>> ParseContacts(const Json& payload) {
  std::vector<std::string> contact;
  // Contacts are optional: a payload without them gives an empty list, not an error.
  if (!payload.is_object() || !payload.contains("contact")) return contact;
  const Json& list = payload["contact"];
  if (!list.is_array()) return base::Fail(Malformed("\"contact\" is not a list"));
  if (list.size() > 10) return base::Fail(Malformed("more than 10 contacts"));
  for (const Json& item : list) {
    if (!item.is_string() || !item.get<std::string>().starts_with("mailto:")) {
      return base::Fail(NewProblem("unsupportedContact", 400, "contacts must be mailto: URLs"));
    }
    contact.push_back(item.get<std::string>());
  }
  return contact;
}

base::Result<std::vector<uint8_t>> ParseFinalizeCSR(const Json& payload) {
  if (!payload.is_object() || !payload.contains("csr") || !payload["csr"].is_string()) {
    return base::Fail(Malformed("\"csr\" is missing"));
  }
  auto der = base::Base64Decode(payload["csr"].get<std::string>(), base::kRawUrlBase64);
  // Text that decodes to nothing is refused as well, so a successful result holds at least one
  // byte.
  if (!der || der->empty()) {
    return base::Fail(NewProblem(problems::kBadCSR, 400, "\"csr\" is not base64url"));
  }
  return der;
}

std::span<const pki::CRLReason> AcceptedRevocationReasons() {
  using pki::CRLReason;
  // The RFC 5280 reasons certificateHold and removeFromCRL are absent, so a request naming either
  // is refused. A reason added here also gets its metrics series at zero.
  static constexpr CRLReason kAccepted[] = {
      CRLReason::kUnspecified,        CRLReason::kKeyCompromise, CRLReason::kCACompromise,
      CRLReason::kAffiliationChanged, CRLReason::kSuperseded,    CRLReason::kCessationOfOperation,
      CRLReason::kPrivilegeWithdrawn, CRLReason::kAACompromise};
  return kAccepted;
}

base::Result<RevocationRequest> ParseRevocation(const Json& payload) {
  if (!payload.is_object() || !payload.contains("certificate") ||
      !payload["certificate"].is_string()) {
    return base::Fail(Malformed("\"certificate\" is missing"));
  }
  RevocationRequest request;
  auto der = base::Base64Decode(payload["certificate"].get<std::string>(), base::kRawUrlBase64);
  if (!der || der->empty()) return base::Fail(Malformed("\"certificate\" is not base64url"));
  request.certificate = std::move(*der);
  // Without a "reason" the request keeps the default of RevocationRequest.
  if (payload.contains("reason")) {
    const Json& reason = payload["reason"];
    if (!reason.is_number_integer()) {
      return base::Fail(
          NewProblem(problems::kBadRevocationReason, 400, "\"reason\" is not an integer"));
    }
    // The code is compared in 64 bits and narrowed only after it matched: 4294967297 would turn
    // into 1 as a 32-bit int and pass for keyCompromise.
    const int64_t code = reason.get<int64_t>();
    const auto accepted = AcceptedRevocationReasons();
    if (std::none_of(accepted.begin(), accepted.end(), [&](pki::CRLReason allowed) {
          return code == static_cast<int64_t>(allowed);
        })) {
      return base::Fail(NewProblem(problems::kBadRevocationReason, 400,
                                   base::Sprintf("revocation reason %d is not accepted", code)));
    }
    request.reason = static_cast<int>(code);
  }
  return request;
}

}  // namespace morwick::acme
