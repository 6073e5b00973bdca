// EC2 instance identity signatures as the AWS authenticator reads them (PEM around
// BER SignedData, the signed JSON, the regional verification), and documents of
// further regional certificates. Input that starts like DER is wrapped in a PEM block
// first, so that mutations reach the BER directly. Nobody outside AWS holds the keys
// of the built-in table, so no input may ever be accepted.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "auth/aws.h"
#include "auth/aws_certificates.h"
#include "auth/aws_signature.h"
#include "fuzz/check.h"
#include "pki/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morwick;
  // Development mode: every signature that verifies would be accepted.
  static const auth::Aws kAws(config::AwsCloudProvider{}, /*dev_mode=*/true);
  std::string document;
  if (size > 0 && data[0] == 0x30) {
    document = pki::EncodePem("PKCS7", std::span<const uint8_t>(data, size));
  } else {
    document = std::string(fuzz::AsText(data, size));
  }
  if (auto read = auth::ReadAwsSignature(document)) {
    MORWICK_FUZZ_CHECK(read->signature != nullptr);
    MORWICK_FUZZ_CHECK(PKCS7_type_is_signed(read->signature.get()));
  }
  auto result = kAws.Validate(base::Context::Background(), document);
  MORWICK_FUZZ_CHECK(!result);

  if (auto extended = auth::AwsCertificates::Extended(fuzz::AsText(data, size))) {
    MORWICK_FUZZ_CHECK((*extended)->RegionCount() >=
                       auth::AwsCertificates::Builtin()->RegionCount());
  }
  return 0;
}
