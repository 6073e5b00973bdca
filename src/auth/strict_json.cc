#include "auth/strict_json.h"

#include <set>
#include <string>
#include <vector>

#include "base/format.h"

namespace morwick::auth {
namespace {

using json = nlohmann::json;

// Stops the parse from inside the parser's callback.
struct Refusal {
  base::Error error;
};

}  // namespace

base::Result<json> ParseStrictJSON(std::string_view text) {
  // One set of member names per open object or array (arrays keep theirs empty), so
  // that the stack follows the nesting.
  std::vector<std::set<std::string>> open;
  auto check = [&open](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (depth >= kMaxJSONDepth) {
          throw Refusal{base::Errorf("JSON nested deeper than %d levels", kMaxJSONDepth)};
        }
        open.emplace_back();
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.back().insert(parsed.get<std::string>()).second) {
          throw Refusal{base::Errorf("duplicate key %q", parsed.get<std::string>())};
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    return json::parse(text, check);
  } catch (const Refusal& refusal) {
    return base::Fail(refusal.error);
  } catch (const std::exception& e) {
    return base::Fail("invalid JSON: %s", e.what());
  }
}

}  // namespace morwick::auth
