// Request parameters as the policy enforcer receives them. Each input line is one
// value; its first byte picks the field. An accepted request holds valid UTF-8,
// no repeated values, no blank names, and at least one name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "pki/text.h"
#include "policy/request.h"

namespace {

// Names and subject texts are never blank; URIs are URI references, of which the
// empty text is one.
void CheckList(const std::vector<std::string>& values, bool blank_allowed = false) {
  std::set<std::string> seen;
  for (const std::string& value : values) {
    MORWICK_FUZZ_CHECK(morwick::base::IsValidUtf8(value));
    MORWICK_FUZZ_CHECK(blank_allowed ||
                       value.find_first_not_of(" \t\r\n\v\f") != std::string::npos);
    MORWICK_FUZZ_CHECK(seen.insert(value).second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morwick::policy::ParametersInput input;
  std::vector<std::string>* lists[] = {
      &input.sub_country, &input.sub_state,    &input.sub_locality,
      &input.sub_org,     &input.sub_org_unit, &input.alt_dns_names,
      &input.alt_ips,     &input.alt_emails,   &input.alt_uris,
  };
  std::string_view rest = morwick::fuzz::AsText(data, size);
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.empty()) continue;
    const size_t field = static_cast<unsigned char>(line[0]) % (std::size(lists) + 1);
    const std::string value(line.substr(1));
    if (field == std::size(lists)) {
      input.sub_common_name = value;
    } else {
      lists[field]->push_back(value);
    }
  }
  auto request = input.GetEnforceRequest();
  if (!request) return 0;
  const morwick::pki::Name& subject = request->subject;
  MORWICK_FUZZ_CHECK(subject.common_name == input.sub_common_name);
  for (const auto* list : {&subject.country, &subject.province, &subject.locality,
                           &subject.organization, &subject.organizational_unit}) {
    CheckList(*list);
  }
  const morwick::policy::AltNames& names = request->alt_names;
  CheckList(names.dns_names);
  CheckList(names.email_addresses);
  CheckList(names.uris, /*blank_allowed=*/true);
  MORWICK_FUZZ_CHECK(names.ip_addresses.size() <= input.alt_ips.size());
  MORWICK_FUZZ_CHECK(!subject.common_name.empty() || !names.dns_names.empty() ||
                     !names.email_addresses.empty() || !names.ip_addresses.empty() ||
                     !names.uris.empty());
  return 0;
}
