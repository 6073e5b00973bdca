/*
 * Converts the issuer configuration between text and records. JSON input is parsed, rebuilt as a
 * YAML node tree and passed to the same node decoder that reads YAML input, so both formats share
 * one set of decoding rules. Encoding goes the other way without YAML: Encoder walks the schema's
 * fields and variants recursively and builds ordered JSON. Both decoders check the size before
 * parsing and turn exceptions of the parsing libraries into error results.
 */
#include "config/ca_issuer_configuration.h"

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "base/format.h"
#include "base/type_traits.h"
#include "base/uuid.h"
#include "config/node_decode.h"
#include "config/schema.h"

namespace morwick::config::remote {
namespace {

using base::Fail;
using Json = nlohmann::ordered_json;

// Deeper nesting has no meaning in the document and would only cost stack.
constexpr int kMaxDepth = 64;

// The JSON value as a YAML node tree: texts are tagged as quoted texts, numbers and
// booleans stay plain scalars, so the shared decoder reads each with its JSON type.
base::Result<YAML::Node> ToNode(const nlohmann::json& value, int depth) {
  // The root is at depth 0, so a value at depth 64 still passes and one at 65 fails.
  if (depth > kMaxDepth) return Fail("json: nested deeper than %d levels", kMaxDepth);
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return YAML::Node(YAML::NodeType::Null);
    case nlohmann::json::value_t::boolean:
      return YAML::Node(value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // The number's JSON text is kept, so 1.0 stays "1.0" and does not turn into the integer 1.
      return YAML::Node(value.dump());
    case nlohmann::json::value_t::string: {
      YAML::Node text(value.get_ref<const std::string&>());
      // yaml-cpp gives quoted scalars this tag. Without it the JSON text "true" or "5" would look
      // the same as the boolean or the number.
      text.SetTag("!");
      return text;
    }
    case nlohmann::json::value_t::array: {
      YAML::Node list(YAML::NodeType::Sequence);
      for (const auto& item : value) {
        base::Result<YAML::Node> child = ToNode(item, depth + 1);
        if (!child) return child;
        list.push_back(*child);
      }
      return list;
    }
    case nlohmann::json::value_t::object: {
      YAML::Node map(YAML::NodeType::Map);
      for (const auto& [key, item] : value.items()) {
        base::Result<YAML::Node> child = ToNode(item, depth + 1);
        if (!child) return child;
        // Appends without a lookup: a later duplicate key wins when decoded.
        map.force_insert(key, *child);
      }
      return map;
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  return Fail("json: unsupported value");
}

using base::IsOptional;
using base::IsVector;

// Tells whether a field marked kOmitEmpty can be left out: an empty text or list, false, or zero.
// Other types, such as durations and UUIDs, count as set even when zero, so they are written.
template <class T>
bool IsUnset(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return value.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_integral_v<T>) {
    return value == 0;
  } else {
    return false;
  }
}

// Writes records by their schema keys.
class Encoder {
 public:
  // Picks the encoding at compile time from the field's type, and calls itself for list items and
  // for the content of optionals. A type without a branch stops the build at the static_assert.
  template <class T>
  base::Result<Json> Encode(const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                  std::is_integral_v<T>) {
      return Json(value);
    } else if constexpr (std::is_same_v<T, File>) {
      return Json(value.path);
    } else if constexpr (std::is_same_v<T, base::Uuid>) {
      return Json(value.String());
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      // Durations are written as whole nanoseconds: one second becomes 1000000000.
      return Json(value.count());
    } else if constexpr (IsOptional<T>::value) {
      // Absent record fields do not get here, since EncodeRecord skips them; an empty optional met
      // elsewhere, such as in a list, becomes null.
      if (!value) return Json(nullptr);
      return Encode(*value);
    } else if constexpr (IsVector<T>::value) {
      Json list = Json::array();
      for (const auto& item : value) {
        base::Result<Json> encoded = Encode(item);
        if (!encoded) return encoded;
        list.push_back(std::move(*encoded));
      }
      return list;
    } else if constexpr (schema::VariantRecord<T>) {
      return EncodeVariant(value);
    } else {
      static_assert(schema::Record<T>, "no encoding for this field type");
      return EncodeRecord(value);
    }
  }

 private:
  template <class R>
  base::Result<Json> EncodeRecord(const R& record) {
    Json object = Json::object();
    std::optional<base::Error> failure;
    schema::Fields(record, [&](std::string_view key, const auto& field, schema::Omit omit) {
      // The callback cannot end the walk over the fields, so after the first failure it does
      // nothing for the remaining ones and that first error is returned.
      if (failure) return;
      using F = std::remove_cvref_t<decltype(field)>;
      if constexpr (IsOptional<F>::value) {
        if (!field) return;  // absent stays absent
      } else {
        if (omit == schema::kOmitEmpty && IsUnset(field)) return;
      }
      base::Result<Json> encoded = Encode(field);
      if (!encoded) {
        failure = encoded.error();
        return;
      }
      // Ordered JSON keeps insertion order, so keys come out in the order in which the schema
      // lists them.
      object[std::string(key)] = std::move(*encoded);
    });
    if (failure) return std::unexpected(*failure);
    return object;
  }

  template <class R>
  base::Result<Json> EncodeVariant(const R& record) {
    std::optional<base::Result<Json>> result;
    schema::Variants(record, [&](std::string_view type, const auto& variant) {
      // The first variant that is set wins. A failed encoding also fills `result`, so no later
      // variant is tried in its place.
      if (result || !variant) return;
      result = EncodeRecord(*variant);
      // Set after the variant's own fields, so the type name would replace a field with the same
      // key.
      if (*result) (**result)[std::string(R::kTypeKey)] = type;
    });
    if (!result) return Json(nullptr);  // no variant: decodes back to none
    return *result;
  }
};

// The error carries a kind besides its message, so callers of either decoder can tell an empty
// document from a malformed one.
base::Error EmptyDocument() {
  return base::Error::WithKind(kEmptyDocumentMessage, EmptyDocumentError{});
}

}  // namespace

base::Result<CAIssuerConfiguration> DecodeCAIssuerConfiguration(std::string_view json) {
  if (json.size() > kMaxDocumentSize) {
    return Fail("the configuration document is larger than %d bytes", kMaxDocumentSize);
  }
  try {
    nlohmann::json parsed = nlohmann::json::parse(json);
    base::Result<YAML::Node> root = ToNode(parsed, 0);
    if (!root) return std::unexpected(root.error());
    // Reached for the JSON text "null". Empty text is a syntax error to the JSON parser and ends
    // in the catch below.
    if (root->IsNull()) return std::unexpected(EmptyDocument());
    CAIssuerConfiguration document;
    if (base::Status s = DecodeDocumentNode(*root, document); !s) {
      return std::unexpected(s.error());
    }
    return document;
  } catch (const nlohmann::json::exception& e) {
    return Fail("%s", e.what());
  } catch (const std::exception& e) {
    // Catches what is not a JSON library exception, such as one that yaml-cpp throws while the
    // nodes are built or read.
    return Fail("%s", e.what());
  }
}

base::Result<CAIssuerConfiguration> DecodeCAIssuerConfigurationYAMLStrict(std::string_view yaml) {
  if (yaml.size() > kMaxDocumentSize) {
    return Fail("the configuration document is larger than %d bytes", kMaxDocumentSize);
  }
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    // Unlike in JSON, empty text or text holding only comments loads as a null node, and so counts
    // as an empty document.
    if (root.IsNull()) return std::unexpected(EmptyDocument());
    CAIssuerConfiguration document;
    if (base::Status s = DecodeDocumentNode(root, document, /*strict=*/true); !s) {
      return std::unexpected(s.error());
    }
    return document;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail("yaml: %s", e.msg);
    return Fail("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const std::exception& e) {
    return Fail("%s", e.what());
  }
}

base::Result<std::string> EncodeCAIssuerConfiguration(const CAIssuerConfiguration& document) {
  base::Result<Json> json = Encoder().Encode(document);
  if (!json) return std::unexpected(json.error());
  // The indent of -1 gives compact output on one line. With `replace`, invalid UTF-8 in a text
  // becomes the replacement character; the default handler would throw, and nothing here catches
  // that.
  return json->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace morwick::config::remote
