#include "keys/pkcs11_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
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

namespace {

// The modules this process has loaded, by file identity, and the descriptor numbers
// they were loaded through. A module is never unloaded: modules keep thread-specific
// data with destructors (openCryptoki does), which run whenever a thread that called
// into the module exits, long after the client that loaded it may have closed. The
// loader also recognises a loaded object by the name it was loaded under, so a
// descriptor number that once named one module must not name another one.
struct LoadedModules {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, void*> handles;  // guarded by mu
  std::set<int> descriptors;                         // guarded by mu
};

LoadedModules& Loaded() {
  static LoadedModules* const loaded = new LoadedModules;
  return *loaded;
}

base::Error LoadError(const std::string& path, std::string reason) {
  return base::Error(base::Sprintf("failed to load pkcs11 module %q", path),
                     {base::Error(std::move(reason))});
}

}  // namespace

base::Result<std::unique_ptr<PKCS11Module>> PKCS11Module::Load(const ModuleFile& file) {
  struct stat st {};
  if (::fstat(file.fd_, &st) != 0)
    return std::unexpected(base::PathError("stat", file.path(), errno));
  LoadedModules& loaded = Loaded();
  std::lock_guard lock(loaded.mu);
  void*& handle = loaded.handles[{st.st_dev, st.st_ino}];
  if (handle == nullptr) {
    // The file's descriptor, or a duplicate numbered above every number used before.
    int fd = file.fd_;
    std::vector<int> duplicates;
    while (loaded.descriptors.contains(fd)) {
      fd = ::fcntl(file.fd_, F_DUPFD_CLOEXEC, fd + 1);
      if (fd < 0) break;
      duplicates.push_back(fd);
    }
    const int dup_errno = errno;
    if (fd >= 0) {
      handle = ::dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                        RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    }
    const char* reason = handle == nullptr && fd >= 0 ? ::dlerror() : nullptr;
    for (int d : duplicates) ::close(d);
    if (handle == nullptr) {
      loaded.handles.erase({st.st_dev, st.st_ino});
      if (fd < 0) return std::unexpected(LoadError(file.path(), std::strerror(dup_errno)));
      return std::unexpected(LoadError(file.path(), reason ? reason : "unknown reason"));
    }
    loaded.descriptors.insert(fd);
  }
  auto get_function_list =
      reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST* functions = nullptr;
  if (get_function_list == nullptr || get_function_list(&functions) != CKR_OK ||
      functions == nullptr) {
    return std::unexpected(LoadError(file.path(), "no usable C_GetFunctionList"));
  }
  return std::unique_ptr<PKCS11Module>(new PKCS11Module(functions));
}

}  // namespace morwick::keys
