// Kubeconfig files. The input is written to a file in a private directory (so
// relative credential paths stay inside it) and loaded. A loaded configuration
// names a server and holds a client certificate only together with its key.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/check.h"
#include "kube/load_rest_config.h"

namespace {

// A directory of this process, removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kubeconfig-fuzz-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchDir scratch;
  const std::string file = scratch.path() / "config";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    MORWICK_FUZZ_CHECK(out.good());
  }
  auto config = morwick::kube::LoadKubeconfig(file);
  if (!config) return 0;
  MORWICK_FUZZ_CHECK(!config->host.empty());
  MORWICK_FUZZ_CHECK(config->cert_data.empty() == config->key_data.empty());
  MORWICK_FUZZ_CHECK(!(config->insecure && !config->ca_data.empty()));
  return 0;
}
