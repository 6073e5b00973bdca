#include "auth/strict_json.h"

#include <set>
#include <string>
#include <vector>

#include "base/format.h"

namespace morwick::auth {
namespace {

using json = nlohmann::json;

// Checks member names and nesting before the document is built.
class StrictnessChecker final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    objects_.emplace_back();
    return Enter();
  }
  bool key(string_t& name) override {
    if (!objects_.back().insert(name).second) {
      error_ = base::Errorf("duplicate key %q", name);
      return false;
    }
    return true;
  }
  bool end_object() override {
    objects_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // An empty set keeps the stack aligned with the nesting.
    objects_.emplace_back();
    return Enter();
  }
  bool end_array() override {
    objects_.pop_back();
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = base::Error(e.what());
    return false;
  }

  const std::optional<base::Error>& error() const { return error_; }

 private:
  bool Enter() {
    if (++depth_ > kMaxJSONDepth) {
      error_ = base::Errorf("JSON nested deeper than %d levels", kMaxJSONDepth);
      return false;
    }
    return true;
  }

  int depth_ = 0;
  std::vector<std::set<std::string>> objects_;
  std::optional<base::Error> error_;
};

}  // namespace

base::Result<json> ParseStrictJSON(std::string_view text) {
  try {
    StrictnessChecker checker;
    if (!json::sax_parse(text, &checker)) {
      return base::Fail(checker.error().value_or(base::Error("invalid JSON")));
    }
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return base::Fail("invalid JSON");
    return value;
  } catch (const std::exception& e) {
    return base::Fail("invalid JSON: %s", e.what());
  }
}

}  // namespace morwick::auth
