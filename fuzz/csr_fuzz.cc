// Certificate signing requests as the policy enforcer receives them. Input that
// starts like DER is wrapped in a PEM block first, so that mutations reach the
// DER directly. An accepted request has a public key and only well-formed texts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "pki/pem.h"
#include "pki/text.h"
#include "policy/request.h"

namespace {

void CheckTexts(const std::vector<std::string>& values) {
  for (const std::string& value : values) MORWICK_FUZZ_CHECK(morwick::base::IsValidUtf8(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morwick::policy::CSRInput input;
  if (size > 0 && data[0] == 0x30) {
    input.csr_pem_bytes =
        morwick::pki::EncodePem("CERTIFICATE REQUEST", std::span<const uint8_t>(data, size));
  } else {
    input.csr_pem_bytes = std::string(morwick::fuzz::AsText(data, size));
  }
  auto request = input.GetEnforceRequest();
  if (!request) return 0;
  MORWICK_FUZZ_CHECK(static_cast<bool>(request->public_key));
  const morwick::pki::Name& subject = request->subject;
  MORWICK_FUZZ_CHECK(morwick::base::IsValidUtf8(subject.common_name));
  for (const auto* list : {&subject.country, &subject.province, &subject.locality,
                           &subject.organization, &subject.organizational_unit}) {
    CheckTexts(*list);
  }
  const morwick::policy::AltNames& names = request->alt_names;
  for (const auto* list : {&names.dns_names, &names.email_addresses, &names.uris}) {
    for (const std::string& value : *list) MORWICK_FUZZ_CHECK(morwick::pki::IsIA5String(value));
  }
  return 0;
}
