// TalvexConnection objects read from the API server: decoding, the schema checks, the
// selection of the chain and the conversion of allowReferencesFrom. A decoded
// object's selected chain names a known parent type; requirements are sorted by key.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "connection/connection_object.h"
#include "connection/label_selector.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morwick::connection;
  const nlohmann::json object = nlohmann::json::parse(
      std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (object.is_discarded()) return 0;
  auto connection = DecodeTalvexConnection(object);
  if (!connection) return 0;
  const bool valid = Violations(*connection).empty();
  auto chain = SelectChain(connection->spec, "https://kova.example");
  if (valid) {
    MORWICK_FUZZ_CHECK(chain.has_value());
    MORWICK_FUZZ_CHECK(chain->steps.size() <= kMaxChainSteps);
  }
  if (connection->spec.allow_references_from) {
    auto requirements = SelectorRequirements(*connection->spec.allow_references_from);
    if (requirements) {
      for (size_t i = 1; i < requirements->size(); ++i) {
        MORWICK_FUZZ_CHECK((*requirements)[i - 1].key <= (*requirements)[i].key);
      }
      for (const auto& r : *requirements) (void)r.Matches({{"env", "prod"}});
    }
  }
  for (const auto& condition : connection->conditions) (void)condition.ToJSON();
  return 0;
}
