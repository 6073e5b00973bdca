// A small YAML document tree and its block-style text, used to print the
// effective configuration. Mapping keys are written in lexical order; texts are
// left unquoted only when they read back as the same text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace morwick::config {

struct YamlValue {
  enum class Kind { kNull, kBool, kInt, kString, kList, kMap };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  std::string text;
  std::vector<YamlValue> list;
  std::map<std::string, YamlValue> map;  // sorted by key

  static YamlValue Null() { return {}; }
  static YamlValue Bool(bool b);
  static YamlValue Int(int64_t i);
  static YamlValue String(std::string s);
  static YamlValue List() { return Of(Kind::kList); }
  static YamlValue Map() { return Of(Kind::kMap); }
  static YamlValue Of(Kind kind) {
    YamlValue v;
    v.kind = kind;
    return v;
  }
};

// The document text, ending with a line break.
std::string WriteYaml(const YamlValue& value);

}  // namespace morwick::config
