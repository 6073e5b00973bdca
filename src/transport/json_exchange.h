// One request to a JSON API and the rules by which its answer becomes either a decoded
// value or a typed error (HttpResponseError, ParsingError).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "runtime/http_client.h"
#include "transport/http_client.h"
#include "transport/http_response_error.h"
#include "transport/json_codec.h"

namespace morwick::transport {

// Largest JSON body read.
inline constexpr size_t kMaxJSONBody = 10 << 20;
// Bytes of a raw body quoted in error texts.
inline constexpr size_t kMaxRawBodyInError = 150;

// Decodes a success answer.
template <class T>
using SuccessParser = std::function<base::Result<T>(const runtime::ClientResponse&)>;
// Decodes an error answer into the error it describes (its text and kind).
using ErrorParser = std::function<base::Result<base::Error>(const runtime::ClientResponse&)>;

// The body as exactly one JSON value. Errors: "cannot parse JSON objects longer than
// 10MiB", "json was padded with invalid info", and the parser's syntax errors.
base::Result<nlohmann::json> ReadSingleJSONValue(const runtime::ClientResponse& response);

// The text of a raw body for an error message: "<empty response>", the body itself, or
// its first 150 bytes followed by "...".
std::string RawBodyText(const runtime::ClientResponse& response);

// Decodes one JSON value of type T; keys that T lacks are ignored and keys match
// without regard to case. T is a json::Record, or any type with
// `static base::Result<T> FromJSON(const nlohmann::json&)`.
template <class T>
SuccessParser<T> JSONSuccess() {
  return [](const runtime::ClientResponse& response) -> base::Result<T> {
    base::Result<nlohmann::json> value = ReadSingleJSONValue(response);
    if (!value) return std::unexpected(value.error());
    if constexpr (requires { T::FromJSON(*value); }) {
      return T::FromJSON(*value);
    } else {
      T out{};
      if (base::Status s = json::Decode(*value, out, json::UnknownKeys::kIgnore); !s) {
        return std::unexpected(s.error());
      }
      return out;
    }
  };
}

// Decodes one JSON value of the error type E, whose String() is the error's text and
// which becomes the error's kind. Keys that E lacks are refused unless E decodes
// itself (FromJSON).
template <class E>
ErrorParser JSONError() {
  return [](const runtime::ClientResponse& response) -> base::Result<base::Error> {
    base::Result<nlohmann::json> value = ReadSingleJSONValue(response);
    if (!value) return std::unexpected(value.error());
    E decoded{};
    if constexpr (requires { E::FromJSON(*value); }) {
      base::Result<E> own = E::FromJSON(*value);
      if (!own) return std::unexpected(own.error());
      decoded = std::move(*own);
    } else {
      if (base::Status s = json::Decode(*value, decoded, json::UnknownKeys::kReject); !s) {
        return std::unexpected(s.error());
      }
    }
    std::string text = decoded.String();
    return base::Error::WithKind(std::move(text), std::move(decoded));
  };
}

// Accepts any body.
inline base::Result<std::monostate> IgnoreResponse(const runtime::ClientResponse&) {
  return std::monostate{};
}

// Turns a received answer into a value or an error:
//  - 2xx: the success parser's value;
//  - otherwise: HttpResponseError(status, error parser's error);
//  - when the chosen parser fails: HttpResponseError(status, raw body text), joined
//    with the success parser's error as a ParsingError for 2xx answers.
template <class T>
base::Result<T> ParseResponse(const runtime::ClientResponse& response,
                              const SuccessParser<T>& success, const ErrorParser& error) {
  const bool ok = response.status >= 200 && response.status <= 299;
  std::optional<base::Error> parse_error;
  if (ok) {
    base::Result<T> value = success(response);
    if (value) return value;
    parse_error = value.error();
  } else {
    base::Result<base::Error> described = error(response);
    if (described) return std::unexpected(NewHttpResponseError(response.status, *described));
  }
  base::Error response_error =
      NewHttpResponseError(response.status, base::Error(RawBodyText(response)));
  if (parse_error) return std::unexpected(NewParsingError(*parse_error, response_error));
  return std::unexpected(response_error);
}

// Sends `request` with `client` and parses the answer with ParseResponse.
template <class T>
base::Result<T> DoAndParseResponse(HttpClient& client, const base::Context& ctx,
                                   const runtime::ClientRequest& request,
                                   const SuccessParser<T>& success, const ErrorParser& error) {
  base::Result<runtime::ClientResponse> response = client.Do(ctx, request);
  if (!response) return std::unexpected(response.error());
  return ParseResponse<T>(*response, success, error);
}

}  // namespace morwick::transport
