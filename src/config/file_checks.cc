/*
 * Runs stat, a file read or a PEM parse on a path and keeps just the outcome: contents,
 * certificates and keys are dropped on return, and a failure survives as its message.
 */
#include "config/file_checks.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "pki/files.h"

namespace morwick::config {
namespace {

// 1,048,576 bytes, the limit that ReadFileError passes on.
constexpr size_t kMaxInspectedFileSize = 1 << 20;

}  // namespace

bool PathMissing(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a dangling link counts as missing. errno is meaningful just
  // after a failure, hence the order.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::optional<std::string> StatError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  return base::PathError("stat", path, errno).message();
}

std::optional<std::string> ReadFileError(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path, kMaxInspectedFileSize);
  if (data) return std::nullopt;
  return data.error().message();
}

std::optional<std::string> CertificateFileError(const std::string& path) {
  auto certificates = pki::ParseCertificateFile(path);
  if (certificates) return std::nullopt;
  return certificates.error().message();
}

std::optional<std::string> PrivateKeyFileError(const std::string& path) {
  auto key = pki::ParsePrivateKeyFile(path);
  if (key) return std::nullopt;
  return key.error().message();
}

}  // namespace morwick::config
