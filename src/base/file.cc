/*
 * Reads files through POSIX calls and turns a failed call into an error that carries both a
 * readable text and its errno. ReadFile reports such failures through PathError, and IsNotExist
 * recovers the code later, even from a wrapped error.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace morwick::base {
namespace {

// Closes the descriptor when the scope ends.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

bool IsNotExist(const Error& error) {
  const SystemError* e = error.As<SystemError>();
  return e != nullptr && e->code == ENOENT;
}

std::string SystemErrorText(int code) {
  std::string text = std::strerror(code);
  // Lowers the first letter unless the second is upper case too, so a text that opens with an
  // acronym keeps its spelling.
  if (!text.empty() && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int code) {
  return Error::WithKind(Sprintf("%s %s: %s", op, path, SystemErrorText(code)), SystemError{code});
}

Result<std::string> ReadFile(std::string_view path, size_t max_size) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(PathError("stat", path, errno));
  // Opening a directory read-only succeeds, so it is turned away here, before the first read.
  if (S_ISDIR(st.st_mode)) return std::unexpected(PathError("read", path, EISDIR));
  std::string data;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    // Counts the bytes really read, not st_size, so a file that grows meanwhile is still bounded.
    // Exactly max_size bytes pass.
    if (data.size() + static_cast<size_t>(n) > max_size) {
      return Fail("read %s: file is larger than %d bytes", path, max_size);
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace morwick::base
