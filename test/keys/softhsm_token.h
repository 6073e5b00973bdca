// SoftHSM2 tokens made for one test (or one benchmark run) in a temporary
// directory; SOFTHSM2_CONF points at it while the object lives.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace morwick::keys::testing {

inline constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr char kUserPin[] = "4711-user";

// Runs a shell command; returns its exit status and fills `output` with stdout and stderr.
inline int RunCommand(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (output != nullptr) *output = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The number of objects in a `pkcs11-tool --list-objects` listing.
inline int CountObjects(const std::string& listed) {
  int count = 0;
  for (size_t at = listed.find("Object;"); at != std::string::npos;
       at = listed.find("Object;", at + 1)) {
    ++count;
  }
  return count;
}

class SoftHsmTokens {
 public:
  // One initialised token per label (labels may repeat), each with kUserPin.
  explicit SoftHsmTokens(const std::vector<std::string>& labels = {"morwick"}) {
    char pattern[] = "/tmp/morwick-softhsm-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/tokens");
    std::ofstream(dir_ + "/softhsm2.conf") << "directories.tokendir = " << dir_ << "/tokens\n"
                                           << "objectstore.backend = file\n"
                                           << "log.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
    for (const std::string& label : labels) {
      std::string out;
      if (RunCommand("softhsm2-util --init-token --free --label '" + label + "' --pin " + kUserPin +
                         " --so-pin 4711-so",
                     &out) != 0) {
        throw std::runtime_error("softhsm2-util --init-token failed: " + out);
      }
    }
  }
  ~SoftHsmTokens() {
    unsetenv("SOFTHSM2_CONF");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  SoftHsmTokens(const SoftHsmTokens&) = delete;
  SoftHsmTokens& operator=(const SoftHsmTokens&) = delete;

  const std::string& dir() const { return dir_; }

  // The serial numbers of the initialised tokens, in slot order, with their labels.
  std::vector<std::pair<std::string, std::string>> LabelsAndSerials() const {
    std::string out;
    RunCommand("softhsm2-util --show-slots", &out);
    std::vector<std::pair<std::string, std::string>> found;
    std::istringstream lines(out);
    std::string line, serial;
    while (std::getline(lines, line)) {
      auto value = [&](const std::string& key) -> std::optional<std::string> {
        size_t at = line.find(key);
        if (at == std::string::npos) return std::nullopt;
        std::string v = line.substr(at + key.size());
        v.erase(0, v.find_first_not_of(' '));
        return v;
      };
      if (auto s = value("Serial number:")) serial = *s;
      if (auto l = value("Label:"); l && !l->empty()) found.emplace_back(*l, serial);
    }
    return found;
  }

  // pkcs11-tool, an independent reader, with the user logged in.
  std::string Tool(const std::string& args) const {
    std::string out;
    RunCommand(std::string("pkcs11-tool --module ") + kSoftHsmModule + " --login --pin " +
                   kUserPin + " " + args,
               &out);
    return out;
  }

  // The number of objects on the token, as pkcs11-tool lists them.
  int Objects() const { return CountObjects(Tool("--list-objects")); }

 private:
  std::string dir_;
};

}  // namespace morwick::keys::testing
