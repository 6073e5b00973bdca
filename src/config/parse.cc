#include "config/parse.h"

#include "base/file.h"
#include "base/format.h"

namespace morwick::config {

base::Result<Config> ParseConfig(std::string_view path) {
  base::Result<std::string> data = base::ReadFile(path, kMaxConfigFileSize);
  if (!data) return base::Fail("failed to read config file %q: %s", path, data.error());
  base::Result<Config> config = UnmarshalConfig(*data);
  if (!config) return base::Fail("failed to unmarshal config file %q: %s", path, config.error());
  if (!config->api_version.empty()) {
    return base::Fail("config APIVersion %q is not supported, please upgrade your Morwick binary",
                      config->api_version);
  }
  if (!config->kind.empty()) {
    return base::Fail("config Kind %q is not supported, please upgrade your Morwick binary",
                      config->kind);
  }
  return config;
}

}  // namespace morwick::config
