/*
 * Keeps header fields, looks up query parameters, decodes percent escapes and builds a plain-text
 * error response. Headers live in one vector in arrival order, and lookups scan it while ignoring
 * case, so repeated names survive until Remove or Set clears them. Path and query decoding share
 * one unescaper that differs only in its treatment of the plus sign.
 */
#include "runtime/http.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/format.h"

namespace morwick::runtime {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, and '+' as a space when `plus_is_space` (form encoding).
base::Result<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4" i + 2 equals the size of 2 and the escape
      // fails, while "%41" has size 3 and decodes to 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        return base::Fail("invalid URL escape %q", std::string(text.substr(i, 3)));
      }
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void HttpHeaders::Set(std::string_view name, std::string value) {
  Remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFold(f.first, name); });
}

// The returned view points into the stored field, so it is valid only until the headers change.
std::optional<std::string_view> HttpHeaders::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (base::EqualFold(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Field& f : fields_) {
    if (base::EqualFold(f.first, name)) values.push_back(f.second);
  }
  return values;
}

// Splits before decoding, so an escaped '&' or '=' stays inside its name or value. For "a=%zz&a=2"
// the first pair does not decode and is passed over, which makes the result "2".
std::optional<std::string> HttpRequest::QueryValue(std::string_view name) const {
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = Unescape(pair.substr(eq + 1), true);
    if (value) return *value;
  }
  return std::nullopt;
}

base::Result<std::string> UnescapePath(std::string_view path) { return Unescape(path, false); }

HttpResponse TextError(int status, std::string_view text) {
  HttpResponse response;
  response.status = status;
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.headers.Set("X-Content-Type-Options", "nosniff");
  response.body = std::string(text) + "\n";
  return response;
}

}  // namespace morwick::runtime
