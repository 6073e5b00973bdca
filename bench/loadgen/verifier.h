// The check of every certificate issued during a run.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "keys/public_key.h"
#include "loadgen/channel.h"
#include "pki/certificate.h"

namespace morwick::loadgen {

// A successful answer passes when its chain leads from the issued certificate
// through the intermediate that signed it to one of the trusted roots, the issued
// certificate lies within the intermediate's validity, the intermediate is valid when
// the answer arrives, and the issued certificate's key is the CSR's. Per intermediate
// seen, the verifier keeps its validity and when the answers it signed arrived.
// Thread safety: safe for concurrent use.
class Verifier {
 public:
  // `roots_file`: PEM certificates. `csr_key`: the key of the CSR every request sends.
  static base::Result<std::unique_ptr<Verifier>> New(const std::string& roots_file,
                                                     keys::PublicKey csr_key);

  // Checks `answer` when it is a success, setting answer.intermediate to the
  // fingerprint of the intermediate. A certificate that fails turns the answer into
  // a failure: "certificate_unreadable" (not two PEM certificates at least),
  // "certificate_chain" (a signature or a CA does not verify up to a root),
  // "certificate_key" (not the CSR's key), "certificate_validity" (outside the
  // intermediate's validity), "intermediate_expired" (not valid at `now`).
  void Check(Answer& answer, base::TimePoint now) const;

  // Per intermediate fingerprint: "subject", "not_before_ms", "not_after_ms" (since
  // the epoch), "first_ms" and "last_ms" (the arrivals of the first and the last
  // answer it signed) and "certificates".
  nlohmann::json Intermediates() const;

 private:
  struct Intermediate {
    pki::Certificate certificate;
    std::string trouble;  // why it does not lead to a root; empty when it does
    base::TimePoint first, last;
    uint64_t certificates = 0;
  };

  Verifier(std::vector<pki::Certificate> roots, keys::PublicKey csr_key)
      : roots_(std::move(roots)), csr_key_(std::move(csr_key)) {}
  // The intermediate of DER `der` (parsed and checked against the roots once) and
  // its fingerprint; counts the answer.
  std::pair<std::string, const Intermediate*> Admit(const std::vector<uint8_t>& der,
                                                    base::TimePoint now) const;

  const std::vector<pki::Certificate> roots_;
  const keys::PublicKey csr_key_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Intermediate> intermediates_;  // guarded by mu_; by fingerprint
};

// The first 8 bytes of the SHA-256 digest of `der`, in hexadecimal.
std::string Fingerprint(const std::vector<uint8_t>& der);

}  // namespace morwick::loadgen
