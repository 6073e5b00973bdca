/*
 * Reads a response body as JSON, or quotes it for an error message. Neither function changes the
 * response or keeps state.
 */
#include "transport/json_exchange.h"

namespace morwick::transport {

base::Result<nlohmann::json> ReadSingleJSONValue(const runtime::ClientResponse& response) {
  // A body of exactly 10 MiB still passes. A truncated one is refused before parsing, since its
  // cut end would otherwise show up as a misleading syntax error.
  if (response.body_truncated || response.body.size() > kMaxJSONBody) {
    return base::Fail("cannot parse JSON objects longer than 10MiB");
  }
  if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) return base::Fail("EOF");
  try {
    return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::parse_error& e) {
    std::string_view text = e.what();
    // A complete first value followed by anything but white space.
    if (text.find("; expected end of input") != std::string_view::npos) {
      return base::Fail("json was padded with invalid info");
    }
    if (size_t end = text.find("] "); text.starts_with("[json.exception") && end != text.npos) {
      text.remove_prefix(end + 2);
    }
    return base::Fail("json: %s", text);
  } catch (const std::exception& e) {
    return base::Fail("%s", e.what());
  }
}

std::string RawBodyText(const runtime::ClientResponse& response) {
  if (response.body.empty()) return "<empty response>";
  if (response.body.size() >= kMaxRawBodyInError) {
    return response.body.substr(0, kMaxRawBodyInError) + "...";
  }
  return response.body;
}

}  // namespace morwick::transport
