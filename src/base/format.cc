/*
 * Renders Go-style format strings over arguments already converted to FormatValue. FormatValues
 * scans the string once, fills a Spec for each placeholder and hands the next argument to
 * FormatOne. That picks a text by verb and kind, calls itself for the elements of lists and maps,
 * and sends the result through Pad. A mismatch between verb and argument does not fail the call
 * but leaves a marker in the output, such as "%!d(string=hi)".
 */
#include "base/format.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/escape.h"
#include "base/utf8.h"

namespace morwick::base {
namespace {

// Runes Go's strconv.IsPrint rejects that matter in practice: controls, C1
// controls, format characters and the line/paragraph separators.
bool IsPrintable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  // The range ends at 0xA0, so the no-break space is escaped together with the C1 controls.
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F))
    return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  // Private-use characters, both in the basic plane and from U+F0000 up, are escaped as well.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  return true;
}

// Writes exactly `digits` digits, highest first. Leading zeros stay and higher bits are dropped:
// 10 with two digits gives "0a".
void AppendHex(std::string& out, uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// One parsed placeholder. -1 means that no width or precision was given, which differs from an
// explicit 0: "%.0s" cuts a text to nothing, while "%s" keeps it whole.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool zero = false;
  bool space = false;
  bool sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// Width is a minimum, so a longer body is never cut. '-' wins over '0', and zeros are used only
// when the caller marks the body as numeric.
void Pad(std::string& out, std::string body, const Spec& spec, bool numeric) {
  if (spec.width < 0 || static_cast<int>(body.size()) >= spec.width) {
    out += body;
    return;
  }
  const size_t fill = spec.width - body.size();
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros belong between the sign and the digits: "-42" under "%06d" becomes "-00042".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body, 0, sign);
    out.append(fill, '0');
    out.append(body, sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string FloatText(double v, const Spec& spec) {
  char verb = spec.verb == 'v' || spec.verb == 's' ? 'g' : spec.verb;
  if (std::isinf(v)) return v > 0 ? (spec.plus ? "+Inf" : "+Inf") : "-Inf";
  if (std::isnan(v)) return "NaN";
  char buf[512];
  if (verb == 'g' && spec.precision < 0) {
    // Shortest text that reads back as the same value, as Go's %v does.
    for (int p = 1; p <= 17; ++p) {
      // Seventeen significant digits are enough to read back any finite double, so the last pass
      // settles the value if no shorter one did. 0.1 stops at the first pass.
      std::snprintf(buf, sizeof buf, "%.*g", p, v);
      if (std::strtod(buf, nullptr) == v) break;
    }
    std::string s = buf;
    // Go prints exponents with at least two digits and uses %e only past 1e21.
    const double a = std::fabs(v);
    // %g turns to exponent form as soon as the exponent reaches the precision, so 100 is found as
    // "1e+02" with one digit. Printing it with fixed decimals and trimming zeros and the dot gives
    // "100".
    if (a != 0 && a < 1e21 && a >= 1e-4 && s.find('e') != std::string::npos) {
      std::snprintf(buf, sizeof buf, "%.17f", v);
      s = buf;
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
      if (std::strtod(s.c_str(), nullptr) != v) {
        std::snprintf(buf, sizeof buf, "%.*g", 17, v);
        s = buf;
      }
    }
    return s;
  }
  const int precision = spec.precision < 0 ? 6 : spec.precision;
  std::snprintf(buf, sizeof buf, std::string("%.*").append(1, verb).c_str(), precision, v);
  return buf;
}

void FormatOne(std::string& out, const FormatValue& v, const Spec& spec);

std::string Render(const FormatValue& v, const Spec& spec) {
  std::string s;
  FormatOne(s, v, spec);
  return s;
}

// Renders the value with a default Spec, whose verb 'v' is accepted for every kind, so the call
// cannot come back here.
std::string BadVerb(const FormatValue& v, char verb) {
  Spec plain;
  return std::string("%!") + verb + "(" + v.type_name + "=" + Render(v, plain) + ")";
}

// The order of the checks decides the result: %T first, then containers, then the String() form,
// then the plain kind. A duration carries both a String() form and an integer, so %v prints its
// text and %d its nanoseconds.
void FormatOne(std::string& out, const FormatValue& v, const Spec& spec) {
  using K = FormatValue::Kind;
  const char verb = spec.verb;
  if (verb == 'T') {
    Pad(out, v.type_name.empty() ? "<nil>" : v.type_name, spec, false);
    return;
  }
  if (v.kind == K::kList || v.kind == K::kMap) {
    // Go prints each element with the same verb, inside brackets.
    Spec inner = spec;
    // The width applies to the bracketed text as a whole, while the flags and precision still
    // reach each element: "%6v" of a list of 1 and 2 gives " [1 2]".
    inner.width = -1;
    std::string body = v.kind == K::kMap ? "map[" : "[";
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (v.kind == K::kMap) {
        // Keys sit at even indexes with their value right after, so odd ones are already printed.
        // Items a, 1, b, 2 give "map[a:1 b:2]"; an odd number of items would read past the end.
        if (i % 2 == 1) continue;
        if (i > 0) body += ' ';
        FormatOne(body, v.items[i], inner);
        body += ':';
        FormatOne(body, v.items[i + 1], inner);
      } else {
        if (i > 0) body += ' ';
        FormatOne(body, v.items[i], inner);
      }
    }
    body += ']';
    Pad(out, std::move(body), spec, false);
    return;
  }
  if (v.stringer && (verb == 'v' || verb == 's' || verb == 'q' || verb == 'w')) {
    std::string body = verb == 'q' ? Quote(*v.stringer) : *v.stringer;
    if (verb != 'q' && spec.precision >= 0 && static_cast<int>(body.size()) > spec.precision)
      body.resize(spec.precision);
    Pad(out, std::move(body), spec, false);
    return;
  }
  switch (v.kind) {
    case K::kNil:
      Pad(out, "<nil>", spec, false);
      return;
    case K::kError:
    case K::kString:
    case K::kBytes: {
      const std::string& text = v.kind == K::kError ? v.error->message() : v.text;
      std::string body;
      if (verb == 'v' || verb == 's' || verb == 'w') {
        // Only %v lists bytes as numbers: the bytes of "AB" print as "[65 66]", while %s writes
        // them unchanged.
        if (v.kind == K::kBytes && verb == 'v') {
          body = "[";
          for (size_t i = 0; i < text.size(); ++i) {
            if (i > 0) body += ' ';
            body += std::to_string(static_cast<uint8_t>(text[i]));
          }
          body += "]";
        } else {
          body = text;
          if (spec.precision >= 0 && static_cast<int>(body.size()) > spec.precision)
            body.resize(spec.precision);
        }
      } else if (verb == 'q') {
        body = Quote(text);
      } else if (verb == 'x') {
        body = HexEncode(text);
      } else {
        out += BadVerb(v, verb);
        return;
      }
      Pad(out, std::move(body), spec, false);
      return;
    }
    case K::kBool:
      if (verb == 'v' || verb == 't' || verb == 's') {
        Pad(out, v.bool_value ? "true" : "false", spec, false);
      } else {
        out += BadVerb(v, verb);
      }
      return;
    case K::kInt:
    case K::kUint: {
      const bool neg = v.kind == K::kInt && v.int_value < 0;
      // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does
      // not fit the signed type.
      const uint64_t mag = v.kind == K::kUint ? v.uint_value
                           : neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v.int_value)
                                 : static_cast<uint64_t>(v.int_value);
      std::string digits;
      if (verb == 'd' || verb == 'v') {
        digits = std::to_string(mag);
      } else if (verb == 'x' || verb == 'X') {
        // Starts at one digit so that zero prints as "0", and stops at 16 because a shift by 64
        // bits would be undefined. 0x1a3 needs three digits.
        int n = 1;
        while (n < 16 && (mag >> (4 * n)) != 0) ++n;
        AppendHex(digits, mag, n);
        if (verb == 'X')
          for (char& c : digits) c = static_cast<char>(std::toupper(c));
      } else if (verb == 'q' && !neg && mag <= 0x10FFFF) {
        std::string rune;
        // Runes print as a single-quoted character.
        if (mag < 0x80) {
          rune = std::string(1, static_cast<char>(mag));
        } else {
          rune = std::to_string(mag);
        }
        Pad(out, "'" + rune + "'", spec, false);
        return;
      } else {
        out += BadVerb(v, verb);
        return;
      }
      // For integers the precision is a minimum digit count. The sign is added afterwards and not
      // counted, so "%.3d" of -7 gives "-007".
      if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision)
        digits.insert(0, spec.precision - digits.size(), '0');
      std::string body = neg ? "-" : spec.plus ? "+" : spec.space ? " " : "";
      if (spec.sharp && (verb == 'x' || verb == 'X')) body += "0x";
      body += digits;
      Pad(out, std::move(body), spec, true);
      return;
    }
    case K::kFloat:
      if (verb == 'v' || verb == 'f' || verb == 'g' || verb == 'e' || verb == 'F' || verb == 'G' ||
          verb == 'E') {
        std::string body = FloatText(v.float_value, spec);
        if (spec.plus && v.float_value >= 0) body.insert(0, "+");
        Pad(out, std::move(body), spec, true);
      } else {
        out += BadVerb(v, verb);
      }
      return;
    case K::kList:
    case K::kMap:
      return;  // handled above
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    auto [r, len] = DecodeRune(text, i);
    if (r == kInvalidRune) {
      // Only the one byte is consumed, so decoding resumes right behind it and valid text that
      // follows is kept.
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(text[i]), 2);
      i += 1;
      continue;
    }
    if (const std::string_view escape = CommonEscape(r); !escape.empty()) {
      out += escape;
      i += len;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(text.substr(i, len));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) AppendHex(out, b, 2);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

namespace format_internal {
std::string Demangle(const char* mangled) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence the deleter std::free. When it fails, the
  // mangled name is returned as it is.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}
}  // namespace format_internal

// Arguments are taken strictly from left to right through `next`, and one that does not suit its
// verb is still used up. `wrapped` may be null, as it is for Sprintf; %w then only prints.
std::string FormatValues(std::string_view format, const std::vector<FormatValue>& args,
                         std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    // Flags may come in any order and be repeated. A leading 0 is taken here as a flag, so "%05d"
    // means zero padding with width 5.
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-')
        spec.minus = true;
      else if (f == '+')
        spec.plus = true;
      else if (f == '0')
        spec.zero = true;
      else if (f == ' ')
        spec.space = true;
      else if (f == '#')
        spec.sharp = true;
      else
        break;
    }
    auto read_number = [&](int& target) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        // A '*' uses up an argument only if that is a signed integer; otherwise the target keeps
        // its value and the argument is left for the verb.
        if (next < args.size() && args[next].kind == FormatValue::Kind::kInt) {
          target = static_cast<int>(args[next++].int_value);
        }
        return;
      }
      if (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
        target = 0;
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
          // Clamping after each digit keeps a long run of digits from overflowing int and bounds
          // the padding it can ask for.
          target = std::min(target * 10 + (format[i] - '0'), 1 << 20);
          ++i;
        }
      }
    };
    read_number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot with no digits behind it means precision 0, so "%.f" prints no decimals.
      spec.precision = 0;
      read_number(spec.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // A percent sign takes no argument, so this comes before the check for a missing one.
    if (spec.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + spec.verb + "(MISSING)";
      continue;
    }
    const FormatValue& arg = args[next++];
    if (spec.verb == 'w') {
      if (arg.kind == FormatValue::Kind::kError) {
        // Errors are collected in the order of their placeholders, which becomes the order in
        // which Errorf wraps them.
        if (wrapped != nullptr) wrapped->push_back(*arg.error);
      } else {
        out += BadVerb(arg, 'w');
        continue;
      }
    }
    FormatOne(out, arg, spec);
  }
  if (next < args.size()) {
    // Leftover arguments are listed with their types: format "a" with 1 and "b" gives "a%!(EXTRA
    // int=1, string=b)".
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      Spec plain;
      out += args[k].type_name + "=" + Render(args[k], plain);
    }
    out += ")";
  }
  return out;
}

}  // namespace morwick::base
