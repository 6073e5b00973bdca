// Signing bundles for the signer tests: an intermediate under a root, with its key.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "keys/in_memory_key.h"
#include "keys/signer.h"
#include "pki/serial_number.h"
#include "pki/template.h"
#include "pki/test_pki.h"
#include "runtime/manager.h"
#include "signer/bundle.h"

namespace morwick::signer::testing {

// Both certificates with only the intermediate's key; the root key is dropped once `MakeChain` has
// signed with it.
struct TestChain {
  pki::Certificate root;
  pki::Certificate intermediate;
  std::shared_ptr<keys::InMemoryKey> key;  // the intermediate's key
};

// A root (key `index`) and an intermediate under it (key `index` + 1) that may sign
// certificates and CRLs.
inline TestChain MakeChain(int index = 0, const std::string& name = "intermediate") {
  // Neighbouring indexes overlap: `MakeChain(0)` asks for keys 0 and 1, `MakeChain(1)` for keys 1
  // and 2. `LeafTemplate` asks for key 3, which is also the intermediate's key in `MakeChain(2)`.
  TestChain chain;
  auto root_key = pki::testing::TestKey(index);
  chain.key = pki::testing::TestKey(index + 1);
  pki::testing::CertSpec root_spec;
  root_spec.cn = "root";
  root_spec.basic_constraints = "critical,CA:TRUE";
  chain.root = pki::testing::MakeCert(root_spec, *root_key);
  pki::testing::CertSpec spec;
  spec.cn = name;
  spec.key_usage = "critical,keyCertSign,cRLSign,digitalSignature";
  // The root above was made with its own key alone; this call also passes the issuer certificate
  // and the issuer's key.
  chain.intermediate = pki::testing::MakeCert(spec, *chain.key, chain.root, root_key.get());
  return chain;
}

// The key is a separate argument so that a test can pair the chain with another signer, such as a
// `FakeDeviceKey`. Nothing here checks that it matches the intermediate. Certificates go in
// issuing order, the intermediate first.
inline CryptoBundle MakeBundle(const TestChain& chain, std::shared_ptr<keys::Signer> key,
                               std::string id = "id-1") {
  auto bundle = std::make_shared<CertificateBundle>();
  bundle->certificate_id = std::move(id);
  bundle->certificate = {chain.intermediate, chain.root};
  return CryptoBundle{std::move(key), std::move(bundle)};
}

// A leaf template valid for `lifetime` from now.
inline pki::CertificateTemplate LeafTemplate(base::Duration lifetime) {
  pki::CertificateTemplate tmpl;
  tmpl.serial_number = *pki::SerialNumber();
  tmpl.subject.common_name = "leaf";
  tmpl.public_key = pki::testing::TestKey(3)->Public();
  // Cut to whole seconds, the precision of certificate times. The end is computed from the cut
  // start, so the span is exactly `lifetime`, which matters to tests that sit on a lifetime class.
  tmpl.not_before = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  tmpl.not_after = tmpl.not_before + lifetime;
  tmpl.dns_names = {"leaf.example"};
  return tmpl;
}

// A key "on a device": signs with an in-memory key and reports the ownership calls.
class FakeDeviceKey : public keys::CleanableSigner {
 public:
  // Either callback may be empty: `BecomeOwner` then does nothing and `Cleanup` reports success.
  FakeDeviceKey(std::shared_ptr<keys::InMemoryKey> key, std::function<void()> on_become_owner,
                std::function<base::Status()> on_cleanup)
      : key_(std::move(key)),
        on_become_owner_(std::move(on_become_owner)),
        on_cleanup_(std::move(on_cleanup)) {}
  keys::PublicKey Public() const override { return key_->Public(); }
  base::Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> digest,
                                          const keys::SignerOpts& opts) const override {
    return key_->Sign(digest, opts);
  }
  keys::PKCS11KeyPairID PKCS11KeyPairID() const override { return keys::PKCS11KeyPairID("fake"); }
  void BecomeOwner() override {
    if (on_become_owner_) on_become_owner_();
  }
  // The callback's status is passed on, so a test can make the cleanup fail.
  base::Status Cleanup() override { return on_cleanup_ ? on_cleanup_() : base::Ok(); }

 private:
  std::shared_ptr<keys::InMemoryKey> key_;
  std::function<void()> on_become_owner_;
  std::function<base::Status()> on_cleanup_;
};

// Collects runnables and readiness checks; nothing runs them.
class RecordingManager : public runtime::Interface {
 public:
  base::Status Add(std::shared_ptr<runtime::Runnable> runnable) override {
    // Keeps a shared reference, so an added runnable lives at least as long as this manager.
    runnables.push_back(std::move(runnable));
    return base::Ok();
  }
  base::Status AddReadyzCheck(std::string name, ReadyzChecker checker) override {
    // `emplace` keeps the first checker when a name is added twice, and the call still returns Ok.
    checks.emplace(std::move(name), std::move(checker));
    return base::Ok();
  }
  base::Status Start(const base::Context&) override { return base::Ok(); }
  // Runs the named check with an empty request. `at` throws `std::out_of_range` for a name that
  // was never added.
  base::Status Check(const std::string& name) { return checks.at(name)(runtime::HttpRequest{}); }

  std::vector<std::shared_ptr<runtime::Runnable>> runnables;
  std::map<std::string, ReadyzChecker> checks;
};

}  // namespace morwick::signer::testing
