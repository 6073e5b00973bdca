#include "keys/pkcs11_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/openssl.h"

namespace morwick::keys {

base::Result<std::shared_ptr<const ModuleFile>> ModuleFile::Open(const std::string& path) {
  // Non-blocking so that a FIFO at the path cannot stall the open; the descriptor is
  // only read with pread and handed to the loader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT)
      return base::Fail("failed to load driver: driver path %q does not exist", path);
    return std::unexpected(base::PathError("open", path, errno));
  }
  std::shared_ptr<const ModuleFile> file(new ModuleFile(path, fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(base::PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) {
    return base::Fail("failed to load driver: driver path %q is a directory", path);
  }
  return file;
}

ModuleFile::~ModuleFile() { ::close(fd_); }

base::Result<std::string> ModuleFile::Sha256Hex() const {
  base::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail("sha256: %s", base::OpenSSLErrorText());
  }
  std::vector<uint8_t> buffer(1 << 16);
  off_t offset = 0;
  while (true) {
    ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::PathError("read", path_, errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    offset += n;
  }
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) {
    return base::Fail("sha256: %s", base::OpenSSLErrorText());
  }
  digest.resize(len);
  return base::HexEncode(digest);
}

base::Result<std::unique_ptr<PKCS11Module>> PKCS11Module::Load(const ModuleFile& file) {
  const std::string via_descriptor = "/proc/self/fd/" + std::to_string(file.fd_);
  // A module stays mapped once loaded: modules register thread-specific data with
  // destructors (openCryptoki does), which run when any thread that called into the
  // module exits, long after the client that loaded it may have been closed.
  void* handle = ::dlopen(via_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(
        base::Error(base::Sprintf("failed to load pkcs11 module %q", file.path()),
                    {base::Error(reason ? reason : "unknown reason")}));
  }
  auto get_function_list =
      reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST* functions = nullptr;
  if (get_function_list == nullptr || get_function_list(&functions) != CKR_OK ||
      functions == nullptr) {
    ::dlclose(handle);
    return std::unexpected(
        base::Error(base::Sprintf("failed to load pkcs11 module %q", file.path()),
                    {base::Error("no usable C_GetFunctionList")}));
  }
  return std::unique_ptr<PKCS11Module>(new PKCS11Module(handle, functions));
}

PKCS11Module::~PKCS11Module() { ::dlclose(handle_); }

}  // namespace morwick::keys
