// The ClientHello that a TLS client sends first, read before any TLS library sees it.
// A complete hello parses the same with more bytes after it; an incomplete one is
// shorter than the most bytes a ClientHello may take; the version chosen from a hello
// is TLS 1.2, TLS 1.3 or none.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "runtime/tls_client_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morwick;
  const std::string_view received = fuzz::AsText(data, size);
  auto hello = runtime::ParseClientHello(received);
  if (!hello) return 0;
  if (!hello->has_value()) {
    MORWICK_FUZZ_CHECK(received.size() < runtime::kMaxClientHelloBytes);
    return 0;
  }
  const uint16_t version = runtime::NegotiatedVersion(**hello);
  MORWICK_FUZZ_CHECK(version == 0 || version == 0x0303 || version == 0x0304);
  MORWICK_FUZZ_CHECK((*hello)->supported_versions.size() <= 127);
  auto again = runtime::ParseClientHello(std::string(received) + "\x16\x03\x03");
  MORWICK_FUZZ_CHECK(again.has_value() && again->has_value());
  MORWICK_FUZZ_CHECK((*again)->legacy_version == (*hello)->legacy_version);
  MORWICK_FUZZ_CHECK((*again)->supported_versions == (*hello)->supported_versions);
  return 0;
}
