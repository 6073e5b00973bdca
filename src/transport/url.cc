/*
 * Splits URLs into their parts, writes them back, hides passwords and brings configured base URLs
 * to one form. ValidateAndUniformiseURL runs ParseURL, checks and trims the parts, and rebuilds
 * the text with URL::String. MaskPassword searches the raw text instead of parsing it, so URLError
 * can also quote a URL that ParseURL refused. Parts are stored as written, with escapes left
 * undecoded; only the scheme is lowered.
 */
#include "transport/url.h"

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "base/format.h"

namespace morwick::transport {
namespace {

using base::Fail;

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

base::Status CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // The length test comes first and guards the two reads after it: in "%4" the index 0 + 2
    // reaches the size 2, so the escape is refused.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return Fail("invalid URL escape %q", s.substr(i, 3));
    }
    i += 2;
  }
  return {};
}

void TrimTrailingSlashes(std::string& path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
}

}  // namespace

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!host.empty() || has_user || !scheme.empty()) {
      out += "//";
      if (has_user) out += user + "@";
      out += host;
    }
    if (!path.empty() && path.front() != '/' && !host.empty()) out += "/";
    out += path;
  }
  // `force_query` keeps a lone "?" that had nothing after it, which an empty `raw_query` could not
  // show.
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

base::Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and wrongly
    // count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("net/url: invalid control character in URL");
    }
  }
  URL url;
  std::string_view rest = raw;
  // The fragment is cut off first because it may itself contain "?", ":" or "/", which the steps
  // below would take for separators.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    url.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 &&
        (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      url.scheme = base::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    url.force_query = url.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (!url.scheme.empty() && !rest.empty() && rest.front() != '/') {
    url.opaque = std::string(rest);
    return url;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user info, so an earlier one stays part of it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.user = std::string(authority.substr(0, at));
      url.has_user = true;
      authority = authority.substr(at + 1);
    }
    // A port, when present, is all digits (an IPv6 literal keeps its colons in brackets).
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    // In "[::1]:8443" the last colon follows the bracket and starts a port; in "[::1]" it lies
    // inside, so there is none to check. An empty port, as in "host:", passes, and the port stays
    // in `host`.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      std::string_view port = authority.substr(colon + 1);
      if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
        return Fail("invalid port %q after host", authority.substr(colon));
      }
    }
    url.host = std::string(authority);
  }
  if (base::Status s = CheckEscapes(rest); !s) return std::unexpected(s.error());
  url.path = std::string(rest);
  return url;
}

std::string MaskPassword(std::string_view raw) {
  const size_t start = raw.find("://");
  if (start == std::string_view::npos) return std::string(raw);
  const size_t authority = start + 3;
  const size_t end = raw.find_first_of("/?#", authority);
  std::string_view auth = raw.substr(
      authority, end == std::string_view::npos ? std::string_view::npos : end - authority);
  const size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  const size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, authority + colon));
  out += ":***@";
  out += raw.substr(authority + at + 1);
  return out;
}

base::Error URLError(std::string_view op, std::string_view url, const base::Error& cause) {
  return base::Errorf("%s %q: %w", op, MaskPassword(url), cause);
}

base::Result<std::string> ValidateAndUniformiseURL(std::string_view raw,
                                                   std::optional<std::string_view> remove_suffix) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(URLError("parse", raw, base::Error(std::string(reason))));
  };
  base::Result<URL> parsed = ParseURL(raw);
  if (!parsed) return std::unexpected(URLError("parse", raw, parsed.error()));
  URL& url = *parsed;
  if (url.scheme != "https" && url.scheme != "http") {
    return fail("should start with \"https://\" or \"http://\" (for demoing purposes only)");
  }
  // Also refuses "https:example.com", whose remainder ParseURL stores as opaque data, leaving the
  // host empty.
  if (url.host.empty()) return fail("should contain a host");
  if (url.has_user) return fail("should not contain user info");
  if (!url.opaque.empty()) return fail("should not contain opaque data");
  TrimTrailingSlashes(url.path);
  if (remove_suffix) {
    // The added slash makes the suffix match whole segments only: with "v1", the path "/api/V1"
    // becomes "/api", while "/apiv1" stays. Lowering ASCII keeps the length, so the size of
    // `ending` also fits the original path.
    std::string ending = "/";
    ending += base::ToLowerASCII(*remove_suffix);
    if (base::ToLowerASCII(url.path).ends_with(ending)) {
      url.path.resize(url.path.size() - ending.size());
      TrimTrailingSlashes(url.path);
    }
  }
  // A query or fragment in the input is kept, and the host keeps its letter case.
  return url.String();
}

}  // namespace morwick::transport
