/*
 * Builds an EnforceRequest from plain parameters and a public key, with no signing request
 * involved. Each list of texts is checked for UTF-8 and then parsed, and it is the parsed values
 * that fill the request. The first failure ends the work. The test for at least one name comes
 * last because it looks at the parsed lists.
 */
#include "base/format.h"
#include "base/utf8.h"
#include "pki/parameters.h"
#include "policy/request.h"

namespace morwick::policy {
namespace {

// Texts of a request end up in certificates, whose strings must be UTF-8.
base::Status CheckUtf8(std::string_view parent, std::string_view name,
                       const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    if (!base::IsValidUtf8(value))
      return base::Fail("invalid %s %s param: %q", parent, name, value);
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> CheckedParameters(std::string_view parent,
                                                         std::string_view name,
                                                         const std::vector<std::string>& values) {
  // The encoding is checked first, so ParseParameters is only given valid UTF-8.
  if (base::Status s = CheckUtf8(parent, name, values); !s) return base::Fail(s.error());
  return pki::ParseParameters(parent, name, values);
}

}  // namespace

base::Result<EnforceRequest> ParametersInput::GetEnforceRequest() const {
  // The first initialiser copies the RequestSettings part of this object: validity period,
  // duration and usages. The empty braces stand for the key, subject and alternative names, which
  // are filled in below.
  EnforceRequest request{*this, {}, {}, {}};
  if (base::Status s = CheckUtf8("subject", "common_name", {sub_common_name}); !s) {
    return base::Fail(s.error());
  }
  request.subject.common_name = sub_common_name;

  struct List {
    std::string_view parent;
    std::string_view name;
    const std::vector<std::string>* in;
    std::vector<std::string>* out;
  };
  // Each row ties a raw list to its place in the request. The parent and name identify the
  // parameter in error messages, so they use the parameter's wording: "state" fills province.
  const List subject_lists[] = {
      {"subject", "country", &sub_country, &request.subject.country},
      {"subject", "state", &sub_state, &request.subject.province},
      {"subject", "locality", &sub_locality, &request.subject.locality},
      {"subject", "organization", &sub_org, &request.subject.organization},
      {"subject", "org_units", &sub_org_unit, &request.subject.organizational_unit},
      {"alt_names", "dns_names", &alt_dns_names, &request.alt_names.dns_names},
  };
  for (const List& list : subject_lists) {
    auto values = CheckedParameters(list.parent, list.name, *list.in);
    if (!values) return base::Fail(values.error());
    *list.out = std::move(*values);
  }

  if (base::Status s = CheckUtf8("alt_names", "ip_addresses", alt_ips); !s) {
    return base::Fail(s.error());
  }
  auto ips = pki::ParseIps(alt_ips);
  if (!ips) return base::Fail(ips.error());
  request.alt_names.ip_addresses = std::move(*ips);

  auto emails = CheckedParameters("alt_names", "email_addresses", alt_emails);
  if (!emails) return base::Fail(emails.error());
  request.alt_names.email_addresses = std::move(*emails);

  if (base::Status s = CheckUtf8("alt_names", "uris", alt_uris); !s) return base::Fail(s.error());
  auto uris = pki::ParseUris(alt_uris);
  if (!uris) return base::Fail(uris.error());
  request.alt_names.uris = std::move(*uris);

  const AltNames& names = request.alt_names;
  // A common name alone is enough, and so is one alternative name of any kind. A request that
  // gives only an organization is refused.
  if (sub_common_name.empty() && names.dns_names.empty() && names.email_addresses.empty() &&
      names.ip_addresses.empty() && names.uris.empty()) {
    return base::Fail("at least one of subject cn or alt_names must be provided");
  }

  request.public_key = pub_key;
  return request;
}

}  // namespace morwick::policy
