// openCryptoki's software token, the second PKCS#11 implementation the tests run
// against. Unlike SoftHSM2 it is one token per host, kept by the host's slot daemon
// (pkcsslotd) under /var/lib/opencryptoki, so the tests never initialise a token that
// is not theirs: they take slot 3 (the software token) only when it is uninitialised
// or carries kOpenCryptokiLabel, and skip otherwise. Tests in other processes (ctest
// runs several at once) take turns through a lock file.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "keys/softhsm_token.h"

namespace morwick::keys::testing {

inline constexpr char kOpenCryptokiModule[] = "/usr/lib/x86_64-linux-gnu/pkcs11/libopencryptoki.so";
// The token libraries openCryptoki loads at C_Initialize, in the order of its slots
// and as it loads them (lazily, into the global scope: the CCA token takes symbols from
// the TPM token), and unloads when they fail to start (TPM with TrouSerS' libtspi, CCA)
// or at C_Finalize (the software token).
inline constexpr const char* kOpenCryptokiTokenLibraries[] = {
    "/usr/lib/x86_64-linux-gnu/opencryptoki/stdll/libpkcs11_tpm.so",
    "/usr/lib/x86_64-linux-gnu/opencryptoki/stdll/libpkcs11_cca.so",
    "/usr/lib/x86_64-linux-gnu/opencryptoki/stdll/libpkcs11_sw.so",
};
inline constexpr char kOpenCryptokiLabel[] = "morwick-test";
// The token takes PINs of 4 to 8 characters; the security officer's is the token's
// initial one, which the tests do not change.
inline constexpr char kOpenCryptokiUserPin[] = "4711user";
inline constexpr char kOpenCryptokiSoPin[] = "87654321";

// Thread safety: one per test; holds the host-wide turn while it lives.
class OpenCryptokiToken {
 public:
  // Waits for the token's turn.
  OpenCryptokiToken()
      : lock_fd_(
            ::open("/tmp/morwick-opencryptoki-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    // openCryptoki unloads its token libraries without freeing what they allocated;
    // kept mapped, the leak checker can name them (and the sanitizer presets'
    // suppressions leave them out). A library that is not installed stays unloaded.
    for (const char* library : kOpenCryptokiTokenLibraries) {
      ::dlopen(library, RTLD_LAZY | RTLD_GLOBAL | RTLD_NODELETE);
    }
  }
  ~OpenCryptokiToken() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  OpenCryptokiToken(const OpenCryptokiToken&) = delete;
  OpenCryptokiToken& operator=(const OpenCryptokiToken&) = delete;

  // Starts the slot daemon if it is not running and initialises the token afresh
  // (no objects, kOpenCryptokiUserPin). Returns why the token cannot be used (the caller skips), or
  // "" when it is ready with kOpenCryptokiUserPin.
  std::string Prepare() const {
    if (!std::filesystem::exists(kOpenCryptokiModule)) return "openCryptoki is not installed";
    if (RunCommand("pgrep -x pkcsslotd") != 0) {
      std::string out;
      if (RunCommand("install -d -m 0770 -g pkcs11 /run/opencryptoki && "
                     "setsid pkcsslotd </dev/null >/dev/null 2>&1",
                     &out) != 0) {
        return "pkcsslotd does not start: " + out;
      }
    }
    std::string info;
    if (RunCommand("pkcsconf -t -c 3", &info) != 0) return "no software token in slot 3: " + info;
    const bool ours =
        info.find(std::string("Label: ") + kOpenCryptokiLabel + " ") != std::string::npos;
    if (info.find("TOKEN_INITIALIZED") != std::string::npos && !ours) {
      return std::string("slot 3 holds a token not labelled ") + kOpenCryptokiLabel;
    }
    // (Re)initialised for every test: a test that failed half-way may have left objects.
    std::string out;
    if (RunCommand(std::string("printf '%s\\n' ") + kOpenCryptokiLabel + " | pkcsconf -I -c 3 -S " +
                       kOpenCryptokiSoPin,
                   &out) != 0 ||
        RunCommand(std::string("pkcsconf -u -c 3 -S ") + kOpenCryptokiSoPin + " -n " +
                       kOpenCryptokiUserPin,
                   &out) != 0) {
      return "initialising the token in slot 3 failed: " + out;
    }
    return "";
  }

  // pkcs11-tool, an independent reader, with the user logged in.
  static std::string Tool(const std::string& args) {
    std::string out;
    RunCommand(std::string("pkcs11-tool --module ") + kOpenCryptokiModule + " --token-label " +
                   kOpenCryptokiLabel + " --login --pin " + kOpenCryptokiUserPin + " " + args,
               &out);
    return out;
  }

  // The number of objects on the token, as pkcs11-tool lists them.
  static int Objects() { return CountObjects(Tool("--list-objects")); }

 private:
  const int lock_fd_;
};

}  // namespace morwick::keys::testing
