// Go duration texts ("2160h", "1h30m", "1.5s", "-2m", "300ms", "1µs").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morwick::base {

using Duration = std::chrono::nanoseconds;

// Parses a Go duration text: an optional sign, then one or more decimal numbers
// (with optional fraction) each followed by a unit among ns, us, µs, μs, ms, s, m, h.
// "0" alone is accepted. Errors read like Go's: `time: invalid duration "x"`,
// `time: missing unit in duration "1"`, `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view text);

// Go's Duration.String(): "0s", "1.5s", "1h30m0s", "-2m0s", "1µs", "100ns".
std::string FormatDuration(Duration d);

}  // namespace morwick::base
