// Shared pieces of the API tests: a runnable manager that only records, an in-memory
// signer holding the test CA, and a few helpers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "runtime/manager.h"
#include "signer/inmemory.h"

namespace morwick::api::testing {

// Records runnables and readiness checks instead of running them.
class RecordingManager : public runtime::Interface {
 public:
  base::Status Add(std::shared_ptr<runtime::Runnable> runnable) override {
    std::lock_guard lock(mu_);
    runnables.push_back(std::move(runnable));
    return base::Ok();
  }
  base::Status AddReadyzCheck(std::string name, ReadyzChecker checker) override {
    std::lock_guard lock(mu_);
    checks[name] = std::move(checker);
    return base::Ok();
  }
  base::Status Start(const base::Context&) override { return base::Fail("not supported"); }

  base::Status Check(const std::string& name) {
    ReadyzChecker checker;
    {
      std::lock_guard lock(mu_);
      auto it = checks.find(name);
      if (it == checks.end()) return base::Fail("no check %s", name);
      checker = it->second;
    }
    return checker(runtime::HttpRequest{});
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<runtime::Runnable>> runnables;
  std::map<std::string, ReadyzChecker> checks;
};

// The test CA's certificate and key (PEM).
std::string TestCAPem();
std::string TestCAKeyPem();

// An in-memory signer, holding the test CA when `with_bundle` is set.
std::shared_ptr<signer::Signer> NewSigner(bool with_bundle = true);

// The standard output of a shell command.
std::string Shell(const std::string& command);

// Whether `chain_pem` verifies against the test CA (openssl verify).
bool Verifies(const std::string& chain_pem);

// A file removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(const std::string& content);
  ~TempFile();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace morwick::api::testing
