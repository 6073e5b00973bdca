/*
 * Checks URLs before use and hides passwords in the messages about them. ValidateURL has Split cut
 * the text into scheme, user information and host, then applies its rules in turn, so the first
 * broken rule gives the reason. URLError builds the failure messages and passes the URL through
 * RedactURL, which searches the raw text because Split may have rejected it.
 */
#include "base/url.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"

namespace morwick::base {
namespace {

struct URLParts {
  std::string scheme;  // lower-cased
  bool opaque = false;
  std::string user_info;
  bool has_user_info = false;
  std::string host;
};

std::unexpected<base::Error> URLError(std::string_view url, std::string_view reason) {
  return base::Fail("parse %q: %s", RedactURL(url), reason);
}

// The length of a leading "scheme:" (RFC 3986 syntax), 0 when there is none.
size_t SchemeLength(std::string_view url) {
  // The index of the colon is the scheme's length, and 0 can mean "none" because a letter must
  // come first.
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
  for (size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return i;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

base::Result<URLParts> Split(std::string_view url) {
  // The cast matters: as signed chars, bytes from 0x80 up would be negative and count as control
  // characters.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return URLError(url, "invalid character in URL");
  }
  const size_t scheme_len = SchemeLength(url);
  if (scheme_len == 0) return URLError(url, "missing protocol scheme");
  URLParts parts;
  parts.scheme = std::string(url.substr(0, scheme_len));
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = url.substr(scheme_len + 1);
  // The fragment goes first, so that an '@' or '/' inside it cannot be taken for part of the
  // authority.
  rest = rest.substr(0, rest.find('#'));
  if (!rest.starts_with("//")) {
    parts.opaque = !rest.empty() && rest.front() != '/' && rest.front() != '?';
    return parts;
  }
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.has_user_info = true;
    parts.user_info = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  parts.host = std::string(authority);
  return parts;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  const size_t slashes = url.find("://");
  if (slashes == std::string_view::npos) return std::string(url);
  const size_t start = slashes + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

base::Status ValidateURL(std::string_view url, bool allow_insecure) {
  auto parts = Split(url);
  if (!parts) return base::Fail(parts.error());
  if (parts->scheme != "https" && !(allow_insecure && parts->scheme == "http")) {
    return URLError(url, allow_insecure ? "should start with \"https://\" (or \"http://\" because "
                                          "you have configured \"allow insecure http requests\")"
                                        : "should start with \"https://\"");
  }
  if (parts->host.empty()) return URLError(url, "should contain a host");
  if (parts->has_user_info) return URLError(url, "should not contain user info");
  if (parts->opaque) return URLError(url, "should not contain opaque data");
  return base::Ok();
}

}  // namespace morwick::base
