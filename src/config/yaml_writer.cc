/*
 * Prints a YamlValue tree as block-style YAML. WriteYaml sends a non-empty list or map to
 * WriteBlock, which handles maps itself and lists through WriteItem, each nested level getting its
 * indentation as an argument; everything else goes to AppendScalar. Whether a text needs quotes is
 * decided by IsPlainSafe, whose last word is the reader's own ResolvePlainScalar.
 */
#include "config/yaml_writer.h"

#include <cstdio>
#include <string_view>

#include "base/escape.h"
#include "config/yaml_scalar.h"

namespace morwick::config {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A conservative test for texts that can be written as plain scalars.
bool IsPlainSafe(std::string_view s) {
  if (s.empty()) return false;
  const char first = s.front();
  // Narrower than the set below: a leading '-', for one, could start a list item.
  if (!IsAlnum(first) && first != '_' && first != '.' && first != '/') return false;
  // A trailing space would be lost on reading, and a trailing ':' would turn the text into a key.
  if (s.back() == ' ' || s.back() == ':') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '/':
      case '+':
      case '@':
      case '=':
      case '(':
      case ')':
      case '~':
      case '$':
      case '^':
      case ';':
      // A comma has meaning inside flow collections, and the writer emits those just as empty "[]"
      // and "{}".
      case ',':
        continue;
      case ':':
        if (i + 1 < s.size() && s[i + 1] == ' ') return false;
        continue;
      case ' ':
        continue;
      default:
        return false;
    }
  }
  // "yes" and "1_000" pass the character checks but would read back as a boolean and an integer.
  return ResolvePlainScalar(s) == ScalarKind::kString;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (const std::string_view escape = base::CommonEscape(u); !escape.empty()) {
      out += escape;
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02X", u);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void AppendScalar(std::string& out, const YamlValue& v) {
  switch (v.kind) {
    case YamlValue::Kind::kNull:
      out += "null";
      break;
    case YamlValue::Kind::kBool:
      out += v.boolean ? "true" : "false";
      break;
    case YamlValue::Kind::kInt:
      out += std::to_string(v.integer);
      break;
    case YamlValue::Kind::kString:
      if (IsPlainSafe(v.text)) {
        out += v.text;
      } else {
        AppendQuoted(out, v.text);
      }
      break;
    case YamlValue::Kind::kList:
      // The callers test IsBlock first, so a list or map that gets here is empty.
      out += "[]";
      break;
    case YamlValue::Kind::kMap:
      out += "{}";
      break;
  }
}

bool IsBlock(const YamlValue& v) {
  return (v.kind == YamlValue::Kind::kList && !v.list.empty()) ||
         (v.kind == YamlValue::Kind::kMap && !v.map.empty());
}

void WriteBlock(std::string& out, const YamlValue& v, size_t indent);

// Writes a list item at `indent`: "- " then the value; a mapping continues on
// the same line with its later keys indented under the first.
void WriteItem(std::string& out, const YamlValue& item, size_t indent) {
  out.append(indent, ' ');
  out += "- ";
  if (!IsBlock(item)) {
    AppendScalar(out, item);
    out.push_back('\n');
    return;
  }
  // A map with a=1 and b=2 at indent 0 comes back with both lines indented by two; cutting the
  // first two spaces and putting "- " in their place lines b up under a.
  std::string nested;
  WriteBlock(nested, item, indent + 2);
  out.append(nested, indent + 2, std::string::npos);  // the first line's indentation is the "- "
}

void WriteBlock(std::string& out, const YamlValue& v, size_t indent) {
  if (v.kind == YamlValue::Kind::kList) {
    for (const YamlValue& item : v.list) WriteItem(out, item, indent);
    return;
  }
  for (const auto& [key, value] : v.map) {
    out.append(indent, ' ');
    AppendScalar(out, YamlValue::String(key));
    out.push_back(':');
    if (!IsBlock(value)) {
      out.push_back(' ');
      AppendScalar(out, value);
      out.push_back('\n');
    } else if (value.kind == YamlValue::Kind::kList) {
      out.push_back('\n');
      // The "- " marks already set the items apart from the key, so the list keeps the key's
      // indent; a nested map needs two more, or its keys would join the outer map.
      WriteBlock(out, value, indent);
    } else {
      out.push_back('\n');
      WriteBlock(out, value, indent + 2);
    }
  }
}

}  // namespace

YamlValue YamlValue::Bool(bool b) {
  YamlValue v = Of(Kind::kBool);
  v.boolean = b;
  return v;
}

YamlValue YamlValue::Int(int64_t i) {
  YamlValue v = Of(Kind::kInt);
  v.integer = i;
  return v;
}

YamlValue YamlValue::String(std::string s) {
  YamlValue v = Of(Kind::kString);
  v.text = std::move(s);
  return v;
}

std::string WriteYaml(const YamlValue& value) {
  std::string out;
  if (IsBlock(value)) {
    WriteBlock(out, value, 0);
  } else {
    AppendScalar(out, value);
    out.push_back('\n');
  }
  return out;
}

}  // namespace morwick::config
