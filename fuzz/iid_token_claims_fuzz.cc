// The claims of Azure and Google instance identity tokens, as read once a token's
// signature has been verified. An identity that is read is complete: every member the
// certificate and the rules rely on is non-empty.
#include <cstddef>
#include <cstdint>

#include "auth/azure.h"
#include "auth/google.h"
#include "base/strict_json.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morwick;
  auto claims = base::ParseStrictJSON(fuzz::AsText(data, size));
  if (!claims) return 0;
  if (auto azure = auth::ReadAzureIdentity(*claims)) {
    MORWICK_FUZZ_CHECK(!azure->subscription_id.empty());
    MORWICK_FUZZ_CHECK(azure->subscription_id.find('/') == std::string::npos);
    MORWICK_FUZZ_CHECK(!azure->object_id.empty());
  }
  if (auto google = auth::ReadGoogleIdentity(*claims)) {
    MORWICK_FUZZ_CHECK(!google->instance_id.empty());
  }
  return 0;
}
