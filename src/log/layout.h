// The two line layouts of log records.
//
// Text (the klog layout):
//   I1215 02:29:17.123456   12345 signer.cc:42] "stored bundle" logger="signer" id="x" n=3
// JSON:
//   {"ts":1702606157123.456789,"caller":"signer/signer.cc:42","logger":"signer",
//    "msg":"stored bundle","v":0,"id":"x","n":3}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "log/logger.h"

namespace morwick::log {

enum class Format { kText, kJson };

// "text" or "json".
std::string_view FormatName(Format format);

// When and where a record was written.
struct Stamp {
  base::TimePoint time;
  int64_t thread_id = 0;
};

// One complete line, ending with a line break. The text layout prints the time in
// the local time zone.
std::string FormatTextLine(const Record& record, const Stamp& stamp);
std::string FormatJsonLine(const Record& record, const Stamp& stamp);

}  // namespace morwick::log
