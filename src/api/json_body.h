// Decoding the JSON bodies of the REST APIs into typed records, with the decoder's
// own refusals: 400 for malformed JSON or a value of the wrong JSON type, 415 for a
// body that is not JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morwick::api {

// A refusal of the body decoder: the HTTP status and the text sent as {"message": text}.
struct HTTPError {
  int status = 400;
  std::string message;
};

// The kind of errors that carry an HTTPError.
base::Error NewHTTPError(int status, std::string message);

// The JSON shape expected of one member: a string, a list of strings, or an object
// whose members are checked by the caller. The Go-style type name appears in messages.
enum class JSONKind { kString, kStringList, kObject };

// Checks what a body decodes to before its members are read.
// Thread safety: stateless; safe for concurrent use.
class JSONBody {
 public:
  // Parses `body`, which must outlive the result, as a JSON object (`type_name` names
  // it in messages). An empty body
  // is an empty object; JSON null too. A Content-Type other than application/json (its
  // parameters aside) answers 415 "Unsupported Media Type"; malformed JSON answers 400
  // "Syntax error: offset=%v, error=%v".
  static base::Result<JSONBody> Parse(std::string_view content_type, std::string_view body,
                                      std::string_view type_name);

  // The member at `path` (keys joined by '.') as a string: "" when absent or null.
  // A value of another JSON type answers 400 "Unmarshal type error: expected=%v, got=%v,
  // field=%v, offset=%v".
  base::Result<std::string> String(std::string_view path) const;
  // The member as a list of strings (absent and null give an empty list; null elements
  // are empty strings).
  base::Result<std::vector<std::string>> StringList(std::string_view path) const;
  // Whether the member is an object; absent and null give false. Another type is a
  // type error naming `type_name`.
  base::Result<bool> Object(std::string_view path, std::string_view type_name) const;

 private:
  JSONBody(std::string_view body, nlohmann::json value) : body_(body), value_(std::move(value)) {}
  const nlohmann::json* Find(std::string_view path) const;
  // `accept` is the set of JSON kinds (OffsetLocator::Accept) allowed at `path`; the
  // first other value there gives the offset.
  base::Error TypeError(std::string_view path, std::string_view expected, const nlohmann::json& got,
                        int accept) const;

  std::string_view body_;
  nlohmann::json value_;
};

}  // namespace morwick::api
