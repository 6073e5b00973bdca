// The JSON payloads of ACME requests: newOrder's identifiers, the contacts of
// newAccount and account updates, finalize's CSR, revokeCert's certificate and
// reason. Refusals are client problems;
// accepted identifiers are normalised (lower-case DNS names, standard IP texts), at
// most kMaxIdentifiers, without duplicates, and read again unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "acme/payloads.h"
#include "acme/problem.h"
#include "base/strict_json.h"
#include "fuzz/check.h"

// The input is parsed as strict JSON once, and the same value then goes to four payload parsers in
// turn; text that is not strict JSON ends the run early. The parsers are judged independently, so
// a refusal by one still lets the next run. Each must either return a value that passes its checks
// or an error that client_problem accepts, which means status exactly 400. Only the identifiers
// are also written back as JSON and parsed a second time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morwick;
  auto payload = base::ParseStrictJSON(fuzz::AsText(data, size));
  if (!payload) return 0;
  auto client_problem = [](const base::Error& err) {
    const acme::Problem problem = acme::ProblemOf(err);
    return problem.type != acme::problems::kServerInternal && problem.status == 400;
  };
  if (auto identifiers = acme::ParseOrderIdentifiers(*payload); identifiers) {
    MORWICK_FUZZ_CHECK(!identifiers->empty() && identifiers->size() <= acme::kMaxIdentifiers);
    std::set<std::pair<std::string, std::string>> seen;
    nlohmann::json again = nlohmann::json::array();
    for (const acme::Identifier& id : *identifiers) {
      MORWICK_FUZZ_CHECK(id.type == "dns" || id.type == "ip");
      // insert reports false for a pair already present, so "a.example" listed twice as "dns"
      // fails here. The type is part of the key.
      MORWICK_FUZZ_CHECK(seen.insert({id.type, id.value}).second);
      if (id.type == "dns") {
        MORWICK_FUZZ_CHECK(id.value.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
                           std::string::npos);
      }
      // nlohmann reads a braced list of pairs that each start with a string as an object, so this
      // appends {"type": "dns", "value": "a.example"}, not nested arrays.
      again.push_back({{"type", id.type}, {"value", id.value}});
    }
    auto reread = acme::ParseOrderIdentifiers(nlohmann::json{{"identifiers", again}});
    // Parsing must reach a fixed point after one pass: if "A.Example" is read as "a.example",
    // reading that must give "a.example" again.
    MORWICK_FUZZ_CHECK(reread.has_value() && *reread == *identifiers);
  } else {
    MORWICK_FUZZ_CHECK(client_problem(identifiers.error()));
  }
  if (auto contacts = acme::ParseContacts(*payload); contacts) {
    // An empty contact list passes, unlike an empty identifier list.
    MORWICK_FUZZ_CHECK(contacts->size() <= 10);
    for (const std::string& contact : *contacts) MORWICK_FUZZ_CHECK(contact.starts_with("mailto:"));
  } else {
    MORWICK_FUZZ_CHECK(client_problem(contacts.error()));
  }
  if (auto csr = acme::ParseFinalizeCSR(*payload); csr) {
    // Only emptiness is checked; whether the bytes form a valid CSR is not tested here.
    MORWICK_FUZZ_CHECK(!csr->empty());
  } else {
    MORWICK_FUZZ_CHECK(client_problem(csr.error()));
  }
  if (auto revocation = acme::ParseRevocation(*payload); revocation) {
    MORWICK_FUZZ_CHECK(!revocation->certificate.empty());
    const auto accepted = acme::AcceptedRevocationReasons();
    // The reason is cast to the enum for the lookup, so a number outside the accepted list fails
    // the check.
    MORWICK_FUZZ_CHECK(std::find(accepted.begin(), accepted.end(),
                                 static_cast<pki::CRLReason>(revocation->reason)) !=
                       accepted.end());
  } else {
    MORWICK_FUZZ_CHECK(client_problem(revocation.error()));
  }
  return 0;
}
