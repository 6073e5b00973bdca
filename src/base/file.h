// Reading whole files with Go-style error texts ("open /x: no such file or
// directory") whose system error stays inspectable.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morwick::base {

// Kind of errors that come from a failed system call; `code` is the errno value.
struct SystemError {
  int code = 0;
};

// True when `error` (or an error it wraps) is a system error for a missing path.
bool IsNotExist(const Error& error);

// The system error text in Go's lower-case form ("no such file or directory").
std::string SystemErrorText(int code);

// An error "<op> <path>: <system error text>" of kind SystemError{code}.
Error PathError(std::string_view op, std::string_view path, int code);

// Reads the whole regular file (or other readable file) at `path`.
// Errors: "open <path>: <reason>", "read <path>: is a directory",
// "read <path>: file is larger than <max_size> bytes".
Result<std::string> ReadFile(std::string_view path, size_t max_size);

}  // namespace morwick::base
