/*
 * Parses a request body into a JSON tree and hands out its members by dotted path, turning a type
 * mismatch into an HTTP error. Parse yields a JSONBody; String, StringList and Object then look
 * members up through Find and treat absent and null alike. The tree is not asked for byte
 * positions: TypeError parses the raw text again with OffsetLocator to find the rejected value.
 * For that second pass a JSONBody keeps a view of the body, which has to stay alive as long as it
 * does.
 */
#include "api/json_body.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "base/format.h"

namespace morwick::api {
namespace {

std::string_view JSONTypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    // Null would land here as well, but the callers deal with it before they report a type error.
    default:
      return "number";
  }
}

// An input iterator over the body that counts the bytes the parser has read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The count is reached through a pointer so that copies of the iterator made by the parser still
  // add to the one the locator reads.
  CountingIterator(const char* p, size_t* count) : p_(p), count_(count) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*count_;
    return *this;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_;
  size_t* count_;
};

// Finds the read offset of the first value at a key path (array elements share their
// array's path) that is not of the accepted kinds.
class OffsetLocator : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum Accept { kString = 1, kArray = 2, kObject = 4 };
  OffsetLocator(std::vector<std::string> path, const size_t* count, int accept)
      : target_(std::move(path)), count_(count), accept_(accept) {}

  // Null passes even at the target, because the readers treat it as absent and not as a type
  // error.
  bool null() override { return true; }
  bool boolean(bool) override { return Value(false); }
  bool number_integer(number_integer_t) override { return Value(false); }
  bool number_unsigned(number_unsigned_t) override { return Value(false); }
  bool number_float(number_float_t, const string_t&) override { return Value(false); }
  bool string(string_t&) override { return Value(accept_ & kString); }
  bool binary(binary_t&) override { return Value(false); }
  bool start_object(std::size_t) override {
    // Tested before the frame is pushed, while the path still names the object itself and not one
    // of its members.
    if (!Value(accept_ & kObject)) return false;
    frames_.push_back({true, {}});
    return true;
  }
  bool key(string_t& key) override {
    frames_.back().key = key;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!Value(accept_ & kArray)) return false;
    frames_.push_back({false, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<size_t> offset;

 private:
  struct Frame {
    bool object;
    std::string key;
  };
  // Compares the keys of the open objects with the target. Array frames add no key, so in
  // {"a":["x",true]} both elements are at path a. At the root no frame is open, which matches the
  // empty path.
  bool AtTarget() const {
    std::vector<std::string> path;
    for (const Frame& f : frames_) {
      if (f.object) path.push_back(f.key);
    }
    return path == target_;
  }
  // Returns false (stop) once the offending value is found.
  bool Value(bool acceptable) {
    if (acceptable || !AtTarget()) return true;
    offset = *count_;
    return false;
  }

  const std::vector<std::string> target_;
  const size_t* count_;
  const int accept_;
  std::vector<Frame> frames_;
};

// Splits at each dot: "subject.country" gives subject and country, and an empty path gives no
// parts, which stands for the root. A key that itself contains a dot cannot be reached.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const size_t dot = path.find('.');
    parts.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return parts;
}

// The reader's message without its "[json.exception.<kind>.<id>] " prefix.
std::string WithoutExceptionPrefix(std::string text) {
  if (const size_t end = text.find("] ");
      text.starts_with("[json.exception") && end != std::string::npos) {
    text.erase(0, end + 2);
  }
  return text;
}

}  // namespace

base::Error NewHTTPError(int status, std::string message) {
  // Copied first, because the message itself is moved into the HTTPError in the same call.
  std::string text = message;
  return base::Error::WithKind(std::move(text), HTTPError{status, std::move(message)});
}

base::Result<JSONBody> JSONBody::Parse(std::string_view content_type, std::string_view body,
                                       std::string_view type_name) {
  // Comes before the media type test, so an empty body is accepted whatever its Content-Type.
  if (body.empty()) return JSONBody(body, nlohmann::json::object());
  // Parameters are cut off, and case and blanks are ignored: "Application/JSON; charset=utf-8" is
  // compared as "application/json".
  const std::string_view media = content_type.substr(0, content_type.find(';'));
  std::string lower;
  for (char c : media) {
    if (c != ' ' && c != '\t')
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower != "application/json")
    return std::unexpected(NewHTTPError(415, "Unsupported Media Type"));
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    // The library counts the end of input as one byte past the last. The five bytes {"a": fail at
    // byte 6, and the minimum brings the reported offset back to 5.
    return std::unexpected(NewHTTPError(
        400, base::Sprintf("Syntax error: offset=%d, error=%s", std::min(e.byte, body.size()),
                           WithoutExceptionPrefix(e.what()))));
  } catch (const nlohmann::json::exception& e) {
    // A number beyond the range of a double ("1E400") is well-formed JSON that
    // cannot be held: the client's fault, like a syntax error.
    return std::unexpected(NewHTTPError(400, WithoutExceptionPrefix(e.what())));
  }
  // Starts as an empty object, which is the answer for null and gives TypeError a body to search
  // if the root has the wrong type.
  JSONBody parsed(body, nlohmann::json::object());
  if (value.is_null()) return parsed;
  if (!value.is_object())
    return std::unexpected(parsed.TypeError("", type_name, value, OffsetLocator::kObject));
  parsed.value_ = std::move(value);
  return parsed;
}

// Walks down from the root one key at a time. A parent that is not an object ends the walk like a
// missing key, so a caller that cares about the parent's type has to check it with Object first.
const nlohmann::json* JSONBody::Find(std::string_view path) const {
  const nlohmann::json* node = &value_;
  for (const std::string& key : SplitPath(path)) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

base::Error JSONBody::TypeError(std::string_view path, std::string_view expected,
                                const nlohmann::json& got, int accept) const {
  // Where the offending value ends: a second pass that only runs on this error path.
  size_t count = 0;
  OffsetLocator locator(SplitPath(path), &count, accept);
  CountingIterator first(body_.data(), &count);
  CountingIterator last(body_.data() + body_.size(), &count);
  // The parse stops at the first value the locator rejects. For {"policyName":["a"]} read as a
  // string, that is the opening bracket, so the offset is 15. If nothing is rejected, the body's
  // length is reported.
  nlohmann::json::sax_parse(first, last, &locator);
  return NewHTTPError(
      400, base::Sprintf("Unmarshal type error: expected=%s, got=%s, field=%s, offset=%d", expected,
                         JSONTypeName(got), path, locator.offset.value_or(body_.size())));
}

base::Result<std::string> JSONBody::String(std::string_view path) const {
  const nlohmann::json* node = Find(path);
  if (node == nullptr || node->is_null()) return std::string();
  if (!node->is_string())
    return std::unexpected(TypeError(path, "string", *node, OffsetLocator::kString));
  return node->get<std::string>();
}

base::Result<std::vector<std::string>> JSONBody::StringList(std::string_view path) const {
  std::vector<std::string> out;
  const nlohmann::json* node = Find(path);
  if (node == nullptr || node->is_null()) return out;
  if (!node->is_array())
    return std::unexpected(TypeError(path, "[]string", *node, OffsetLocator::kArray));
  for (const nlohmann::json& item : *node) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      // The array kind is accepted too, or the locator would stop at the list itself. For
      // {"a":["x",true]} it passes the bracket and "x" and stops after true, at offset 14.
      return std::unexpected(
          TypeError(path, "string", item, OffsetLocator::kArray | OffsetLocator::kString));
    }
  }
  return out;
}

base::Result<bool> JSONBody::Object(std::string_view path, std::string_view type_name) const {
  const nlohmann::json* node = Find(path);
  if (node == nullptr || node->is_null()) return false;
  if (!node->is_object())
    return std::unexpected(TypeError(path, type_name, *node, OffsetLocator::kObject));
  return true;
}

}  // namespace morwick::api
