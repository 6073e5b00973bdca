/*
 * Turns a Prometheus text exposition into a Markdown table, reading the text twice. The first pass
 * collects type and help from the `#` lines, the second adds label names from the samples to the
 * families the first one found. A family declared without samples still gets a row, while a sample
 * of an undeclared family adds none. The sorted map and sets make the result independent of the
 * order of the input's families and labels, so the end-to-end test can compare it with the stored
 * file as plain text.
 */
#include "e2e/metrics_reference.h"

#include <map>
#include <set>
#include <sstream>

namespace morwick::e2e {
namespace {

struct Family {
  std::string type, help;
  std::set<std::string> labels;
};

// The family a sample belongs to: histograms add _bucket, _sum and _count.
std::string FamilyOf(const std::string& sample, const std::map<std::string, Family>& families) {
  // A suffix is cut only when the rest is a declared family: `x_seconds_sum` becomes `x_seconds`
  // if that is known, but a counter named `jobs_count` keeps its name when there is no family
  // `jobs`.
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s(suffix);
    if (sample.size() > s.size() && sample.compare(sample.size() - s.size(), s.size(), s) == 0) {
      const std::string base = sample.substr(0, sample.size() - s.size());
      if (families.contains(base)) return base;
    }
  }
  return sample;
}

// The label names of `{a="x",b="y"}`; values may hold escaped quotes.
std::set<std::string> LabelNames(const std::string& braces) {
  std::set<std::string> names;
  size_t at = 1;
  while (at < braces.size() && braces[at] != '}') {
    const size_t eq = braces.find('=', at);
    if (eq == std::string::npos) break;
    names.insert(braces.substr(at, eq - at));
    // Skips `="` to the value's first character. In `{a="x",b="y"}` eq is 2, end goes from 4 to
    // the closing quote at 5, and the next name starts at 7, past the comma. A backslash skips two
    // characters, so `\"` does not end the value.
    size_t end = eq + 2;
    while (end < braces.size() && braces[end] != '"') end += braces[end] == '\\' ? 2 : 1;
    at = end + 1;
    if (at < braces.size() && braces[at] == ',') ++at;
  }
  return names;
}

std::string Escaped(const std::string& text) {
  std::string out;
  // A bare `|` in a help text would end the table cell early.
  for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

}  // namespace

std::string MetricsReference(const std::string& exposition) {
  std::map<std::string, Family> families;
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string hash, kind, name;
    words >> hash >> kind >> name;
    if (hash != "#") continue;
    std::string rest;
    std::getline(words, rest);
    // Extraction stops before the space that follows the name, so getline returns it with the
    // text.
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    // Whichever of HELP and TYPE comes first creates the entry; other `#` lines create none.
    if (kind == "HELP") families[name].help = rest;
    if (kind == "TYPE") families[name].type = rest;
  }
  // Needs the complete map, since FamilyOf looks up base names in it.
  std::istringstream samples(exposition);
  for (std::string line; std::getline(samples, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t brace = line.find('{');
    if (brace == std::string::npos) continue;
    auto family = families.find(FamilyOf(line.substr(0, brace), families));
    if (family == families.end()) continue;
    for (const std::string& label : LabelNames(line.substr(brace, line.find('}') - brace + 1))) {
      // Dropped for every family, whatever its type.
      if (label != "le") family->second.labels.insert(label);
    }
  }
  std::string out =
      "# Metrics reference\n\n"
      "<!-- Generated from the /metrics of a running service by the end-to-end test\n"
      "     ControllerE2ETest.ServesEveryMetricTheDashboardQueriesAsTheReferenceSays,\n"
      "     which fails when this file differs; with\n"
      "     MORWICK_WRITE_METRICS_REFERENCE=$PWD/docs/metrics-reference.md it writes the\n"
      "     file instead. -->\n\n"
      "Morwick serves these on `GET /metrics` (port 9402, `--metrics-port`; 0 turns it off),\n"
      "in the Prometheus text format, gzip-compressed when the scraper accepts it. A family\n"
      "appears once something has been counted in it; the ones of the controllers and of\n"
      "each API only in that mode. ORB mode with a connection object also serves\n"
      "`talvexconnection_status` (gauge; labels `namespace`, `name`, `cond_type`,\n"
      "`cond_status`), one series of value 1 per condition of each connection object.\n\n"
      "| Metric | Type | Labels | Help |\n|---|---|---|---|\n";
  for (const auto& [name, family] : families) {
    std::string labels;
    for (const std::string& label : family.labels)
      labels += (labels.empty() ? "" : ", ") + ("`" + label + "`");
    out += "| `" + name + "` | " + family.type + " | " + (labels.empty() ? " " : labels) + " | " +
           Escaped(family.help) + " |\n";
  }
  return out;
}

}  // namespace morwick::e2e
