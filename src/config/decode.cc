// Decoding of the configuration document (UnmarshalConfig).
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "base/type_traits.h"
#include "base/uuid.h"
#include "config/node_decode.h"
#include "config/parse.h"
#include "config/schema.h"
#include "config/yaml_scalar.h"

namespace morwick::config {
namespace {

using base::Fail;
using base::Status;

// Full form of the explicit "!!str" tag. yaml-cpp reports quoted scalars with the tag "!" instead,
// so IsQuotedText has to test for both.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

using base::IsOptional;
using base::IsVector;

// Text of a scalar as written; quoted scalars and explicit !!str are texts.
bool IsQuotedText(const YAML::Node& node) { return node.Tag() == "!" || node.Tag() == kStrTag; }

// The kind of value a node holds, in the decoder's vocabulary.
ScalarKind KindOf(const YAML::Node& node) {
  // The order matters: the null and quoting tests come before plain-scalar resolution, so 12 is an
  // integer while "12" in quotes stays a string.
  if (node.IsNull()) return ScalarKind::kNull;
  if (IsQuotedText(node)) return ScalarKind::kString;
  return ResolvePlainScalar(node.Scalar());
}

// Names the offending value for TypeError. Only a number is quoted with its own text; strings and
// booleans are reported by kind alone.
std::string Describe(const YAML::Node& node) {
  if (node.IsMap()) return "object";
  if (node.IsSequence()) return "array";
  switch (KindOf(node)) {
    case ScalarKind::kNull:
      return "null";
    case ScalarKind::kBool:
      return "bool";
    case ScalarKind::kInt:
    case ScalarKind::kFloat:
      return "number " + node.Scalar();
    case ScalarKind::kString:
      break;
  }
  return "string";
}

// The root path is empty, so the first key gets no leading dot. With the index that Decode appends
// for lists, paths come out like policies[0].name.
std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::unexpected<base::Error> TypeError(const YAML::Node& node, const std::string& path,
                                       std::string_view type) {
  return Fail("cannot unmarshal %s into field %s of type %s", Describe(node), path, type);
}

// Accepts unquoted scalars too and keeps their spelling, so a plain 1.10 becomes the text "1.10"
// and not a number. Decode and DecodeVariant deal with null before calling this.
Status DecodeText(const YAML::Node& node, std::string& out, const std::string& path) {
  if (!node.IsScalar()) return TypeError(node, path, "string");
  out = node.Scalar();
  return {};
}

template <class Int>
Status DecodeInt(const YAML::Node& node, Int& out, const std::string& path, std::string_view type) {
  // A quoted number is refused, and so is a plain float: an integer field takes only a scalar that
  // resolves to an integer.
  if (!node.IsScalar() || IsQuotedText(node) || KindOf(node) != ScalarKind::kInt) {
    return TypeError(node, path, type);
  }
  std::optional<YamlInt> v = ParseYamlInt(node.Scalar());
  using Limits = std::numeric_limits<Int>;
  // Sign and magnitude are checked apart because the negative range reaches one further: int64
  // admits magnitude 2^63 only with a minus sign. For uint16 a negative value is refused outright,
  // 65535 fits and 65536 does not.
  const bool fits = v && (v->negative ? Limits::is_signed &&
                                            v->magnitude <= static_cast<uint64_t>(Limits::max()) + 1
                                      : v->magnitude <= static_cast<uint64_t>(Limits::max()));
  if (!fits) return TypeError(node, path, type);
  // Subtracts 1 before negating and again after, so that the smallest int64 never overflows:
  // magnitude 2^63 becomes 2^63-1, then -(2^63-1), then -2^63. Likewise 5 becomes 4, -4, -5.
  out = v->negative ? static_cast<Int>(-static_cast<int64_t>(v->magnitude - 1) - 1)
                    : static_cast<Int>(v->magnitude);
  return {};
}

// Decodes documents into records. Aliases let a small document name the same
// values many times, so the number of values decoded is bounded.
class Decoder {
 public:
  // `strict`: keys that match no field are errors instead of being ignored.
  explicit Decoder(bool strict = false) : strict_(strict) {}

  // Decodes the mapping `node` into the record `out`: exact key match first, then
  // a case-insensitive one; unmatched keys are ignored unless strict (`extra_key`,
  // the type key of a variant, is always accepted).
  template <schema::Record R>
  Status DecodeRecord(const YAML::Node& node, R& out, const std::string& path,
                      std::string_view extra_key = {}) {
    if (!node.IsMap()) return TypeError(node, path, "object");
    // Charged on each visit, before any entry is decoded, so a mapping reached through several
    // aliases counts every time.
    if (Status s = Charge(node.size()); !s) return s;
    for (const auto& entry : node) {
      // A key that is itself a list or mapping can match no field; it is skipped even in strict
      // mode.
      if (!entry.first.IsScalar()) continue;
      const std::string key = entry.first.Scalar();
      Status status;
      bool matched = false;
      // Walks the record's fields and decodes into the first whose name satisfies `equal`;
      // `matched` stops later fields from taking the same entry. The error path uses the schema's
      // spelling of the name, whereas the unknown-field error below shows the key as the document
      // wrote it.
      auto try_match = [&](auto equal) {
        schema::Fields(out, [&](std::string_view name, auto& field, schema::Omit) {
          if (matched || !equal(name, key)) return;
          matched = true;
          status = Decode(entry.second, field, Join(path, name));
        });
      };
      try_match([](std::string_view a, std::string_view b) { return a == b; });
      if (!matched) try_match(base::EqualFold);
      if (!status) return status;
      // The type key is no field of the variant's record, so without this exception strict
      // decoding would reject every variant object.
      if (!matched && strict_ && !(!extra_key.empty() && base::EqualFold(key, extra_key))) {
        return Fail("unknown field %q", Join(path, key));
      }
    }
    return {};
  }

  // Picks the decoding by the field's static type. Optionals and lists come before the general
  // null test because null changes them, while other types keep their value. For an optional list,
  // null therefore means absent but [] means present and empty, a difference that decides which
  // policies are allowed.
  template <class T>
  Status Decode(const YAML::Node& node, T& out, const std::string& path) {
    if constexpr (IsOptional<T>::value) {
      // null makes an optional value absent; anything else fills it, keeping
      // what an earlier key of the same name may have set.
      if (node.IsNull()) {
        out.reset();
        return {};
      }
      if (!out) out.emplace();
      return Decode(node, *out, path);
    } else if constexpr (IsVector<T>::value) {
      if (node.IsNull()) {
        out.clear();
        return {};
      }
      if (!node.IsSequence()) return TypeError(node, path, "array");
      if (Status s = Charge(node.size()); !s) return s;
      // Built aside and moved in at the end: a repeated key replaces the list rather than
      // appending to it, and a failing element leaves `out` as it was.
      T items(node.size());
      for (size_t i = 0; i < items.size(); ++i) {
        // A null element keeps its default value and its place, so ["a", null] yields two texts,
        // the second empty.
        if (node[i].IsNull()) continue;
        if (Status s = Decode(node[i], items[i], path + "[" + std::to_string(i) + "]"); !s)
          return s;
      }
      out = std::move(items);
      return {};
    } else if (node.IsNull()) {
      return {};  // null leaves texts, numbers, booleans and records unchanged
    } else if constexpr (std::is_same_v<T, std::string>) {
      return DecodeText(node, out, path);
    } else if constexpr (std::is_same_v<T, File>) {
      return DecodeText(node, out.path, path);
    } else if constexpr (std::is_same_v<T, bool>) {
      std::optional<bool> v;
      if (node.IsScalar() && !IsQuotedText(node)) v = ParseYamlBool(node.Scalar());
      if (!v) return TypeError(node, path, "bool");
      out = *v;
      return {};
    } else if constexpr (std::is_same_v<T, int64_t>) {
      return DecodeInt(node, out, path, "int64");
    } else if constexpr (std::is_same_v<T, uint16_t>) {
      return DecodeInt(node, out, path, "uint16");
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      int64_t count = 0;
      // Only an integer count is taken: one hour is 3600000000000, and a text such as "1h" is a
      // type error.
      if (Status s = DecodeInt(node, count, path, "int64 (nanoseconds)"); !s) return s;
      out = std::chrono::nanoseconds(count);
      return {};
    } else if constexpr (std::is_same_v<T, base::Uuid>) {
      if (!node.IsScalar()) return TypeError(node, path, "UUID");
      base::Result<base::Uuid> id = base::Uuid::Parse(node.Scalar());
      if (!id) return Fail("field %s: %s", path, id.error().message());
      out = *id;
      return {};
    } else if constexpr (schema::VariantRecord<T>) {
      return DecodeVariant(node, out, path);
    } else {
      static_assert(schema::Record<T>, "no decoding for this field type");
      return DecodeRecord(node, out, path);
    }
  }

  // Reads the type member first (matched like a record key), then decodes the whole
  // object again into the variant it names; every other variant is left unset.
  template <schema::VariantRecord R>
  Status DecodeVariant(const YAML::Node& node, R& out, const std::string& path) {
    if (!node.IsMap()) return TypeError(node, path, "object");
    std::string type;
    // The type may stand anywhere in the object, so it is looked up before any other member is
    // decoded. If it is repeated, the last non-null one counts.
    for (const auto& entry : node) {
      if (!entry.first.IsScalar() || !base::EqualFold(entry.first.Scalar(), R::kTypeKey)) continue;
      if (entry.second.IsNull()) continue;
      if (Status s = DecodeText(entry.second, type, Join(path, R::kTypeKey)); !s) return s;
    }
    // Starts afresh, unlike DecodeRecord, which merges into what is there; this keeps a variant
    // from an earlier duplicate key from remaining set beside the new one.
    out = R{};
    bool chosen = false;
    Status status;
    schema::Variants(out, [&](std::string_view name, auto& variant) {
      if (chosen || name != type) return;
      chosen = true;
      variant.emplace();
      status = DecodeRecord(node, *variant, path, R::kTypeKey);
    });
    if (!chosen) return Fail("%s", R::kUnknownTypeError);
    return status;
  }

 private:
  static constexpr size_t kMaxValues = 1'000'000;

  Status Charge(size_t values) {
    // Compared before subtracting, since the unsigned counter would wrap. The budget spans the
    // Decoder's lifetime, so each document needs its own. A list of 1,000 aliases to one
    // 1,000-item list costs 1,000 + 1,000 × 1,000 = 1,001,000 and is refused.
    if (values > values_left_) return Fail("the document holds more than %d values", kMaxValues);
    values_left_ -= values;
    return {};
  }

  size_t values_left_ = kMaxValues;
  const bool strict_;
};

}  // namespace

// A null root is an error here, whereas UnmarshalConfig turns it into a default Config. On failure
// `out` may already hold the fields decoded before the error. Exceptions from yaml-cpp are not
// caught and reach the caller.
base::Status DecodeDocumentNode(const YAML::Node& root, remote::CAIssuerConfiguration& out,
                                bool strict) {
  if (!root.IsMap()) return Fail("cannot unmarshal %s into a configuration object", Describe(root));
  Decoder decoder(strict);
  return decoder.DecodeRecord(root, out, "");
}

base::Result<Config> UnmarshalConfig(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Config config;
    if (root.IsNull()) return config;
    if (!root.IsMap())
      return Fail("cannot unmarshal %s into a configuration object", Describe(root));
    Decoder decoder;
    if (Status s = decoder.DecodeRecord(root, config, ""); !s) return std::unexpected(s.error());
    return config;
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion derives from YAML::Exception, so its handler must come first. yaml-cpp counts
    // lines and columns from zero, hence the + 1.
    return Fail("yaml: line %d, column %d: the document is nested too deeply", e.mark.line + 1,
                e.mark.column + 1);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail("yaml: %s", e.msg);
    return Fail("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const std::exception& e) {
    return Fail("%s", e.what());
  }
}

}  // namespace morwick::config
