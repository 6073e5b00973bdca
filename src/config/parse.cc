/*
 * Loads a configuration in three steps, a size-limited read, decoding and a version check, and
 * stops at the first failure. Read and decode errors gain the file path.
 */
#include "config/parse.h"

#include "base/file.h"
#include "base/format.h"

namespace morwick::config {

base::Result<Config> ParseConfig(std::string_view path) {
  base::Result<std::string> data = base::ReadFile(path, kMaxConfigFileSize);
  if (!data) return base::Fail("failed to read config file %q: %s", path, data.error());
  base::Result<Config> config = UnmarshalConfig(*data);
  if (!config) return base::Fail("failed to unmarshal config file %q: %s", path, config.error());
  // Needs the decoded fields, so it comes last; its message is passed on unchanged.
  if (base::Status s = CheckSupportedVersion(config->api_version, config->kind); !s) {
    return std::unexpected(s.error());
  }
  return config;
}

base::Status CheckSupportedVersion(std::string_view api_version, std::string_view kind) {
  // Tested before the kind, so a document with both reports the apiVersion.
  if (!api_version.empty()) {
    return base::Fail("config APIVersion %q is not supported, please upgrade your Morwick binary",
                      api_version);
  }
  if (!kind.empty()) {
    return base::Fail("config Kind %q is not supported, please upgrade your Morwick binary", kind);
  }
  return {};
}

}  // namespace morwick::config
