// Fuzzes the decoding of a request target's path and query: any text must decode or be
// refused, never crash. A decoded path re-escaped byte by byte decodes to itself, and it
// is never longer than the text it came from. The input is a query parameter name, a
// line break, then the raw query (also decoded whole as a path).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "runtime/http.h"

namespace {

std::string EscapeEveryByte(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = morwick::fuzz::AsText(data, size);
  if (auto path = morwick::runtime::UnescapePath(text)) {
    MORWICK_FUZZ_CHECK(path->size() <= text.size());
    auto again = morwick::runtime::UnescapePath(EscapeEveryByte(*path));
    MORWICK_FUZZ_CHECK(again && *again == *path);
  }
  const size_t newline = text.find('\n');
  morwick::runtime::HttpRequest request;
  request.raw_query =
      std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
  const std::string_view name = newline == std::string_view::npos ? "" : text.substr(0, newline);
  if (auto value = request.QueryValue(name))
    MORWICK_FUZZ_CHECK(value->size() <= request.raw_query.size());
  return 0;
}
