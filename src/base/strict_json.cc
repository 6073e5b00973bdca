#include "base/strict_json.h"

#include <string>
#include <vector>

#include "base/format.h"

namespace morwick::base {
namespace {

using json = nlohmann::json;

// Builds the document from the parser's events, refusing a repeated member name
// while the object is built (the members already read are the object itself) and
// nesting beyond kMaxJSONDepth.
class StrictBuilder {
 public:
  explicit StrictBuilder(json& root) : root_(root) {}

  bool null() { return Add(nullptr); }
  bool boolean(bool value) { return Add(value); }
  bool number_integer(json::number_integer_t value) { return Add(value); }
  bool number_unsigned(json::number_unsigned_t value) { return Add(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return Add(value); }
  bool string(json::string_t& value) { return Add(std::move(value)); }
  bool binary(json::binary_t& value) { return Add(json::binary(std::move(value))); }
  bool start_object(std::size_t) { return Open(json::object()); }
  bool start_array(std::size_t) { return Open(json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(json::string_t& name) {
    auto& members = open_.back()->get_ref<json::object_t&>();
    auto [it, inserted] = members.try_emplace(name);
    if (!inserted) return Refuse(base::Errorf("duplicate key %q", name));
    member_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return Refuse(base::Errorf("invalid JSON: %s", e.what()));
  }

  const std::optional<base::Error>& error() const { return error_; }

 private:
  // Stores `value` where the document continues and returns where it went.
  json* Place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      container.get_ref<json::array_t&>().push_back(std::move(value));
      return &container.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool Add(json&& value) {
    Place(std::move(value));
    return true;
  }

  bool Open(json&& container) {
    if (open_.size() >= static_cast<size_t>(kMaxJSONDepth)) {
      return Refuse(base::Errorf("JSON nested deeper than %d levels", kMaxJSONDepth));
    }
    // Pointers into an array stay valid while it is the innermost open container:
    // nothing is appended to it until this child is closed.
    open_.push_back(Place(std::move(container)));
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  bool Refuse(base::Error error) {
    error_ = std::move(error);
    return false;
  }

  json& root_;
  std::vector<json*> open_;  // the containers being built, innermost last
  json* member_ = nullptr;   // the member whose name the last key event read
  std::optional<base::Error> error_;
};

}  // namespace

base::Result<json> ParseStrictJSON(std::string_view text) {
  json root;
  StrictBuilder builder(root);
  try {
    if (!json::sax_parse(text, &builder) || builder.error()) {
      if (builder.error()) return base::Fail(*builder.error());
      return base::Fail("invalid JSON: parse stopped");
    }
  } catch (const std::exception& e) {
    return base::Fail("invalid JSON: %s", e.what());
  }
  return root;
}

}  // namespace morwick::base
