/*
 * Compresses data into the gzip format in memory and decides from an Accept-Encoding value whether
 * a client accepts that format.
 */
#include "runtime/gzip.h"

#include <zlib.h>

#include <cstdlib>

#include "base/ascii.h"
#include "base/format.h"

namespace morwick::runtime {
base::Result<std::string> Gzip(std::string_view data) {
  z_stream stream{};
  // 15 window bits plus 16 selects the gzip wrapper.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return base::Fail("failed to initialise gzip compression");
  }
  // deflateBound gives the largest size the output can need, so one deflate call with Z_FINISH can
  // complete the stream; any result but Z_STREAM_END is reported as a failure.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // Cuts the buffer from the upper bound to the bytes written; total_out is read before the stream
  // is torn down.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return base::Fail("failed to compress with gzip: %d", result);
  return out;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const size_t semicolon = item.find(';');
    // The first item named gzip, in any letter case, decides the answer; other codings, "*"
    // included, are passed over.
    if (!base::EqualFold(base::TrimSpace(item.substr(0, semicolon)), "gzip")) continue;
    if (semicolon == std::string_view::npos) return true;
    std::string_view param = base::TrimSpace(item.substr(semicolon + 1));
    if (!param.starts_with("q=")) return true;
    // "gzip;q=0.5" is accepted and "gzip;q=0" refused. Text that is not a number parses as 0 and
    // is refused too.
    return std::strtod(std::string(param.substr(2)).c_str(), nullptr) > 0;
  }
  return false;
}

}  // namespace morwick::runtime
