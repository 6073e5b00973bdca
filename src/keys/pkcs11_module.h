// Loading a PKCS#11 module: the file is opened once, and its checks, its digest
// and the load itself all go through that one descriptor, so the file that was
// checked is the file that is loaded even if the path is swapped meanwhile.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "keys/pkcs11.h"

namespace morwick::keys {

// An opened module file. Thread safety: immutable; safe for concurrent use.
class ModuleFile {
 public:
  // Opens `path` for reading. Errors: "failed to load driver: driver path %q does
  // not exist", "failed to load driver: driver path %q is a directory", and the
  // system errors of looking the path up or opening it ("open <path>: <reason>").
  static base::Result<std::shared_ptr<const ModuleFile>> Open(const std::string& path);
  ~ModuleFile();
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;

  const std::string& path() const { return path_; }
  // The SHA-256 digest of the whole file, read through the descriptor, as 64
  // lower-case hexadecimal characters.
  base::Result<std::string> Sha256Hex() const;

 private:
  friend class PKCS11Module;
  ModuleFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_;
};

// A loaded module's function list. Modules are loaded once per process and never
// unloaded (see Load). Thread safety: functions() may be used concurrently as the
// module allows.
class PKCS11Module {
 public:
  // Loads the module through the file's descriptor, unless this process has loaded
  // that file (by device and inode) before, and asks it for its function list.
  // Error: "failed to load pkcs11 module %q", wrapping the loader's reason.
  static base::Result<std::unique_ptr<PKCS11Module>> Load(const ModuleFile& file);
  PKCS11Module(const PKCS11Module&) = delete;
  PKCS11Module& operator=(const PKCS11Module&) = delete;

  CK_FUNCTION_LIST* functions() const { return functions_; }

 private:
  explicit PKCS11Module(CK_FUNCTION_LIST* functions) : functions_(functions) {}

  CK_FUNCTION_LIST* functions_;
};

}  // namespace morwick::keys
