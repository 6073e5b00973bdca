// Latencies and failures of the measured requests, and the figures drawn from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace morwick::loadgen {

struct Report {
  double seconds = 0;  // length of the measurement window
  uint64_t ok = 0;
  uint64_t errors = 0;
  std::map<std::string, uint64_t> errors_by_kind;
  // The kErrorSamples details of each kind seen most often, the most frequent first,
  // each with how often it was seen ("<n>x <detail>").
  std::map<std::string, std::vector<std::string>> error_samples;
  double rps = 0;  // successful requests per second
  double p50_ms = 0, p90_ms = 0, p99_ms = 0, p999_ms = 0, max_ms = 0;

  nlohmann::json ToJson() const;
  std::string ToText() const;
};

inline constexpr size_t kErrorSamples = 3;
// Distinct details counted per kind; details first seen after that many are not.
inline constexpr size_t kErrorDetailsCounted = 64;

// REQUIRES: external synchronization.
class Recorder {
 public:
  void Success(std::chrono::nanoseconds latency);
  // `detail` (what the server or the transport said) is counted with the kind.
  void Failure(std::string_view kind, std::string_view detail = {});
  Report Summarize(std::chrono::nanoseconds window);

 private:
  std::vector<uint32_t> latencies_us_;
  std::map<std::string, uint64_t, std::less<>> errors_;
  std::map<std::string, std::map<std::string, uint64_t>, std::less<>> details_;
};

// The nearest-rank percentile `q` (0 < q <= 1) of `sorted`; 0 when it is empty.
uint32_t Percentile(const std::vector<uint32_t>& sorted, double q);

}  // namespace morwick::loadgen
