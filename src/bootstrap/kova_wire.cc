/*
 * Renders decoded JSON values as plain text for error messages. ErrorInformation::String passes
 * its arguments to NaturalText, which calls itself for nested lists and objects.
 */
#include "bootstrap/kova_wire.h"

#include "base/format.h"

namespace morwick::bootstrap::kova {

// {"k":[true,null]} gives "map[k:[true <nil>]]". Texts are not quoted, so ["a b"] and ["a","b"]
// both give "[a b]".
std::string NaturalText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    // Integers beyond 2^53 can change on the way through double: 9007199254740993 becomes
    // 9007199254740992.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Decoded JSON numbers are floating point; print them as such.
      return base::Sprintf("%v", value.get<double>());
    case nlohmann::json::value_t::array: {
      std::string text = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) text += " ";
        text += NaturalText(value[i]);
      }
      return text + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string text = "map[";
      bool first = true;
      for (const auto& [key, item] : value.items()) {  // nlohmann::json keeps keys sorted
        if (!first) text += " ";
        first = false;
        text += key + ":" + NaturalText(item);
      }
      return text + "]";
    }
    default:
      return "<nil>";
  }
}

// With default values the text is "{ 0  []}", the blanks around the empty texts included.
std::string ErrorInformation::String() const {
  std::string text = base::Sprintf("{%s %d %s [", type, code, message);
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += " ";
    text += NaturalText(args[i]);
  }
  return text + "]}";
}

}  // namespace morwick::bootstrap::kova
