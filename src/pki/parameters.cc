/*
 * Checks lists of parameter values and returns them without repeats, in the order of first
 * appearance. The first invalid value ends the call with an error that quotes it. Repeats are
 * found by exact text, through views into the caller's strings. URIs go through a hand-written
 * check that peels off fragment, scheme, query and authority in turn by narrowing one view of the
 * text.
 */
#include "pki/parameters.h"

#include <cctype>
#include <unordered_set>

#include "base/format.h"

namespace morwick::pki {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// An empty string counts as blank.
bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must be there: "%4" fails the size test, while "%41" passes and is stepped over
    // as a whole.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Letters, digits and the characters of `extra`: the character classes of URI
// hosts and user info, which share RFC 3986's unreserved characters and sub-delims.
bool IsUriChar(char c, std::string_view extra) {
  constexpr std::string_view kUnreservedAndSubDelims = "-._~!$&'()*+,;=";
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         kUnreservedAndSubDelims.find(c) != std::string_view::npos ||
         extra.find(c) != std::string_view::npos;
}

// Bytes accepted in a host: also brackets, a port colon, '<', '>', '"', percent
// escapes and any byte outside ASCII.
bool IsHostChar(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || IsUriChar(c, ":[]<>\"%");
}

// A lone ":" passes too, and the size of the number is not limited.
bool ValidPort(std::string_view port) {  // ":" followed by digits, or empty
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A bracketed host ends at its first ']', so in "[::1]:80" the inner colons are not taken for the
// port's: `close` is 4 and ":80" is the port. Without brackets the last colon starts the port.
bool ValidHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (!ValidPort(host.substr(close + 1))) return false;
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidPort(host.substr(colon))) return false;
    host = host.substr(0, colon);
  }
  for (char c : host) {
    if (!IsHostChar(c)) return false;
  }
  return ValidEscapes(host);
}

bool ValidUserinfo(std::string_view userinfo) {
  for (char c : userinfo) {
    if (!IsUriChar(c, ":%@")) return false;
  }
  return true;
}

}  // namespace

// The order of the steps matters: the fragment goes first, because a '?', '/' or ':' inside it
// must not be read as a delimiter. An empty text passes, as a relative reference.
bool IsUriReference(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  std::string_view rest = text;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!ValidEscapes(rest.substr(hash + 1))) return false;
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  bool has_scheme = false;
  // A character that no scheme may hold ends the search without an error and leaves `rest` whole:
  // "a/b:c" has no scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c)) != 0) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing scheme
      has_scheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is dropped unchecked, and before the search for slashes, which it may itself hold.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) {
    if (has_scheme) return true;  // opaque
    const size_t slash = rest.find('/');
    // A colon in the first segment could be mistaken for the end of a scheme: "1a:b" fails,
    // "./1a:b" passes.
    if (rest.substr(0, slash).find(':') != std::string_view::npos) return false;
  }
  if ((has_scheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    // The last '@' is the divider, since user info may hold '@' itself.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!ValidUserinfo(authority.substr(0, at)) || !ValidEscapes(authority.substr(0, at))) {
        return false;
      }
      host = authority.substr(at + 1);
    }
    if (!ValidHost(host)) return false;
  }
  return ValidEscapes(rest);
}

base::Result<std::vector<std::string>> ParseParameters(std::string_view parent_name,
                                                       std::string_view name,
                                                       const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    if (IsBlank(value)) return base::Fail("invalid %s %s param: '%s'", parent_name, name, value);
  }
  std::unordered_set<std::string_view> seen;
  for (const std::string& value : values) {
    // insert tells whether the text was new. The views stay valid because `values` outlives the
    // set.
    if (seen.insert(value).second) out.push_back(value);
  }
  return out;
}

base::Result<std::vector<IPAddress>> ParseIps(const std::vector<std::string>& values) {
  std::vector<IPAddress> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& value : values) {
    auto ip = ParseIPAddress(value);
    if (!ip) return base::Fail("invalid alt_names ip_addresses param: '%s'", value);
    // Repeats are judged by text and not by address, so "::1" and "0:0:0:0:0:0:0:1" both stay.
    if (seen.insert(value).second) out.push_back(*ip);
  }
  return out;
}

base::Result<std::vector<std::string>> ParseUris(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& value : values) {
    if (!IsUriReference(value)) return base::Fail("invalid alt_names uris param: '%s'", value);
    if (seen.insert(value).second) out.push_back(value);
  }
  return out;
}

}  // namespace morwick::pki
