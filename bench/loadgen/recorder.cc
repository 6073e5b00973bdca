/*
 * Collects one run's outcomes in memory and reduces them to a report. Success and Failure only
 * append or count, and the sorting, ranking and rate are left to Summarize, which sorts the stored
 * latencies in place and hands them to Percentile. The resulting Report is a self-contained copy
 * that ToJson and ToText render without going back to the Recorder.
 */
#include "loadgen/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace morwick::loadgen {

// Fractions of a microsecond are cut off. A negative latency is stored as 0 and one beyond the
// 32-bit range as 4294967295 us (about 71.6 minutes), so neither wraps around.
void Recorder::Success(std::chrono::nanoseconds latency) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(latency).count();
  latencies_us_.push_back(
      static_cast<uint32_t>(std::clamp<int64_t>(us, 0, std::numeric_limits<uint32_t>::max())));
}

void Recorder::Failure(std::string_view kind, std::string_view detail) {
  auto it = errors_.find(kind);
  // The transparent comparator lets find take the string_view as it is, so a std::string key is
  // built only for the first failure of a kind.
  if (it == errors_.end()) it = errors_.emplace(std::string(kind), 0).first;
  ++it->second;
  if (detail.empty()) return;
  std::map<std::string, uint64_t>& details = details_[std::string(kind)];
  auto counted = details.find(std::string(detail));
  if (counted == details.end()) {
    // A full table still counts the details it already holds and drops only new ones. The kind was
    // counted above either way, so its total can exceed the sum of its details.
    if (details.size() >= kErrorDetailsCounted) return;
    counted = details.emplace(std::string(detail), 0).first;
  }
  ++counted->second;
}

uint32_t Percentile(const std::vector<uint32_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  // With 4 samples, q = 0.5 gives rank 2 and so index 1, while q = 0.99 gives ceil(3.96) = 4 and
  // so index 3. The clamp keeps the index inside the vector if q falls outside its range.
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

Report Recorder::Summarize(std::chrono::nanoseconds window) {
  std::sort(latencies_us_.begin(), latencies_us_.end());
  Report r;
  r.seconds = std::chrono::duration<double>(window).count();
  r.ok = latencies_us_.size();
  for (const auto& [kind, n] : errors_) {
    r.errors += n;
    r.errors_by_kind.emplace(kind, n);
  }
  for (const auto& [kind, details] : details_) {
    std::vector<std::pair<uint64_t, std::string>> by_count;
    for (const auto& [detail, n] : details) by_count.emplace_back(n, detail);
    // Details come out of the map in alphabetical order, and the stable sort keeps that order
    // among equal counts, so the samples are reproducible.
    std::stable_sort(by_count.begin(), by_count.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string>& samples = r.error_samples[kind];
    for (size_t i = 0; i < std::min(by_count.size(), kErrorSamples); ++i) {
      samples.push_back(fmt::format("{}x {}", by_count[i].first, by_count[i].second));
    }
  }
  // Failures do not enter the rate, and a window of zero or less gives 0 instead of a division by
  // zero.
  r.rps = r.seconds > 0 ? static_cast<double>(r.ok) / r.seconds : 0;
  const auto ms = [&](double q) { return Percentile(latencies_us_, q) / 1000.0; };
  r.p50_ms = ms(0.5);
  r.p90_ms = ms(0.9);
  r.p99_ms = ms(0.99);
  r.p999_ms = ms(0.999);
  r.max_ms = ms(1.0);
  return r;
}

nlohmann::json Report::ToJson() const {
  return {{"seconds", seconds},
          {"ok", ok},
          {"errors", errors},
          {"errors_by_kind", errors_by_kind},
          {"error_samples", error_samples},
          {"rps", rps},
          {"p50_ms", p50_ms},
          {"p90_ms", p90_ms},
          {"p99_ms", p99_ms},
          {"p999_ms", p999_ms},
          {"max_ms", max_ms}};
}

std::string Report::ToText() const {
  std::string text = fmt::format(
      "requests  {} ok, {} failed in {:.1f} s\n"
      "rps       {:.1f}\n"
      "latency   p50 {:.3f} ms  p90 {:.3f} ms  p99 {:.3f} ms  p99.9 {:.3f} ms  max {:.3f} ms\n",
      ok, errors, seconds, rps, p50_ms, p90_ms, p99_ms, p999_ms, max_ms);
  for (const auto& [kind, n] : errors_by_kind) {
    text += fmt::format("error     {} {}\n", kind, n);
    // A kind whose failures all came without a detail has no entry here, so it is looked up with
    // find and gets just its count line.
    if (auto it = error_samples.find(kind); it != error_samples.end()) {
      for (const std::string& detail : it->second) text += fmt::format("            {}\n", detail);
    }
  }
  return text;
}

}  // namespace morwick::loadgen
