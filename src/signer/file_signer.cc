/*
 * Backs a bundle slot with a certificate file and a private-key file. Store writes both files and
 * then fills the slot, while Get answers from the slot and reads the files only when it is empty.
 * Start turns file change signals into Get calls, so a change on disk does not replace a bundle
 * already held. Sign and SignCRL look at the slot alone and fail until Store or Get has filled it.
 */
#include "signer/file_signer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "pki/encode.h"
#include "pki/files.h"
#include "runtime/fsnotify.h"

namespace morwick::signer {
namespace {

// Writes `data` to `path`, creating or truncating it, readable and writable by the
// owner only (also when the file existed with wider permissions).
base::Status WritePrivateFile(const std::string& path, std::string_view data) {
  // The mode given here applies only when the file is created, which is why fchmod follows.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail("open %s: %s", path, std::strerror(errno));
  base::Status status = base::Ok();
  // Done before the first write, so the data does not land in a file that others may open. A
  // failure skips the write loop but still reaches close.
  if (fchmod(fd, 0600) != 0) status = base::Fail("chmod %s: %s", path, std::strerror(errno));
  size_t written = 0;
  while (status && written < data.size()) {
    // write may take fewer bytes than asked: if 1000 of 3000 are taken, the next round offers the
    // remaining 2000.
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same range is tried again.
      if (errno == EINTR) continue;
      status = base::Fail("write %s: %s", path, std::strerror(errno));
      break;
    }
    written += static_cast<size_t>(n);
  }
  // close can report a write error that was delayed until now; an earlier error takes precedence
  // over it.
  if (close(fd) != 0 && status) status = base::Fail("close %s: %s", path, std::strerror(errno));
  return status;
}

// Whether `path` exists: a NotExistError with the file-system text when it does not,
// another error when the check itself fails.
base::Status CheckExists(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return base::Ok();
  const std::string text = base::Sprintf("stat %s: %s", path, std::strerror(errno));
  if (errno == ENOENT) return std::unexpected(NotExist(text));
  return base::Fail("%s", text);
}

}  // namespace

// slot_ copies the member logger_, since the parameter has been moved from; logger_ must therefore
// stay declared before slot_.
FileSigner::FileSigner(log::Logger logger, std::string cert_file, std::string key_file)
    : logger_(std::move(logger)),
      cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      slot_(logger_) {}

base::Result<std::shared_ptr<FileSigner>> FileSigner::New(
    const log::Logger& logger, runtime::Interface& manager,
    const config::CertificateAndKeyFiles& files) {
  const std::string& cert_file = files.certificate_file.path;
  const std::string& key_file = files.private_key_file.path;
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<FileSigner> signer(new FileSigner(
      logger.WithName("file").WithValues("cert_file", cert_file, "key_file", key_file), cert_file,
      key_file));
  auto watcher = runtime::FsNotify::Register(signer->logger_, manager, {cert_file, key_file});
  if (!watcher) return std::unexpected(watcher.error());
  signer->changes_ = (*watcher)->Ch();
  // The check holds a weak pointer, so its registration does not keep the signer alive; once the
  // signer is gone it reports not ready.
  auto checked = manager.AddReadyzCheck(
      "signer/file",
      [weak = std::weak_ptr<FileSigner>(signer)](const runtime::HttpRequest&) -> base::Status {
        auto self = weak.lock();
        if (self && self->started_.load() && self->slot_.ready()) return base::Ok();
        return base::Fail("not ready");
      });
  if (!checked) return std::unexpected(checked.error());
  // Added last because Start uses changes_ without a null check and must find it set.
  if (auto added = manager.Add(signer); !added) return std::unexpected(added.error());
  return signer;
}

base::Status FileSigner::Persist(const CryptoBundle& bundle) const {
  const std::string chain = pki::EncodeChain(bundle.certificate_bundle->certificate);
  if (auto written = WritePrivateFile(cert_file_, chain); !written) {
    return base::Fail("failed to store certificate file %q: %s", cert_file_, written.error());
  }
  logger_.Info("certificate stored locally");
  auto key = pki::EncodePrivateKey(*bundle.private_key);
  if (!key) return base::Fail("failed to encode private key: %s", key.error());
  base::Status written = WritePrivateFile(key_file_, *key);
  // Wiped before the write result is looked at, so the encoded key is cleared on success and
  // failure alike. Unlike a plain memset, this call is not optimised away.
  OPENSSL_cleanse(key->data(), key->size());
  if (!written) {
    return base::Fail("failed to store private key file %q: %s", key_file_, written.error());
  }
  logger_.Info("private key stored locally");
  return base::Ok();
}

base::Status FileSigner::Store(const base::Context&, CryptoBundle bundle) {
  // Persist runs under the slot's exclusive lock and so must not use slot_ itself. If it fails,
  // the bundle held before stays in place.
  return slot_.Store(std::move(bundle),
                     [this](const CryptoBundle& bundle) { return Persist(bundle); });
}

base::Result<CryptoBundle> FileSigner::Fetch() const {
  auto certificates = pki::ParseCertificateFile(cert_file_);
  if (!certificates) {
    return base::Fail("failed to fetch local certificate %q: %s", cert_file_, certificates.error());
  }
  auto key = pki::ParsePrivateKeyFile(key_file_);
  if (!key) return base::Fail("failed to fetch local private key %q: %s", key_file_, key.error());
  logger_.V(3).Info("fetched local certificate private key bundle");
  auto bundle = std::make_shared<CertificateBundle>();
  bundle->certificate = std::move(*certificates);
  // Derived from the certificate, so the same file gives the same identifier after a restart. It
  // has to be set here, while the bundle is not yet const.
  PopulateCertificateID(bundle.get());
  return CryptoBundle{std::move(*key), std::move(bundle)};
}

base::Result<std::shared_ptr<const CertificateBundle>> FileSigner::Get(const base::Context&) {
  // The usual case takes only the shared lock. Copying the pointer inside it keeps the
  // certificates alive if the bundle is replaced afterwards.
  auto held =
      slot_.Read([](const CryptoBundle* bundle) -> std::shared_ptr<const CertificateBundle> {
        return bundle != nullptr ? bundle->certificate_bundle : nullptr;
      });
  if (held) return held;
  // Runs under the exclusive lock, which a Store of this signer also holds while writing, so the
  // load does not read files that such a Store has half written.
  auto loaded = slot_.LoadIfEmpty([this]() -> base::Result<CryptoBundle> {
    for (const std::string& path : {cert_file_, key_file_}) {
      if (auto exists = CheckExists(path); !exists) {
        // A missing file is expected before the first Store, so it is noted only at high verbosity
        // here; the caller still gets the error.
        if (exists.error().Is<NotExistError>()) logger_.V(3).Info("local file not ready");
        return std::unexpected(exists.error());
      }
    }
    auto fetched = Fetch();
    if (fetched) logger_.Info("local file ready");
    return fetched;
  });
  if (!loaded) return std::unexpected(loaded.error());
  return (*loaded)->certificate_bundle;
}

base::Result<SignResult> FileSigner::Sign(const base::Context&, pki::CertificateTemplate& tmpl,
                                          bool) {
  // The shared lock is held for the whole signing, so the key cannot be cleaned up in the middle
  // of it. Nothing is loaded from the files here.
  return slot_.Read([&](const CryptoBundle* held) -> base::Result<SignResult> {
    if (held == nullptr) return base::Fail("file signer not ready");
    return SignWithBundle(logger_, *held, tmpl);
  });
}

base::Result<std::vector<uint8_t>> FileSigner::SignCRL(const base::Context&,
                                                       const pki::CRLTemplate& crl) {
  return slot_.Read([&](const CryptoBundle* held) -> base::Result<std::vector<uint8_t>> {
    if (held == nullptr) return base::Fail("file signer not ready");
    return SignCRLWithBundle(*held, crl);
  });
}

// Empties the slot but leaves both files, so a later Get loads the bundle again.
base::Status FileSigner::Cleanup() { return slot_.Cleanup(); }

base::Status FileSigner::WaitForReady(const base::Context& ctx) { return slot_.WaitForReady(ctx); }

base::Status FileSigner::Start(const base::Context& ctx) {
  // exchange returns the old value, so one of two racing calls gets through. The flag is not
  // lowered at the end, so a stopped signer cannot be started again.
  if (started_.exchange(true)) return base::Fail("file signer already started");
  logger_.Info("starting certificate private key file watchers");
  while (changes_->Receive(ctx)) {
    // A failed load is only logged and the loop waits for the next change. If the certificate
    // appears before the key, the first Get fails and the change for the key brings another try.
    if (auto got = Get(ctx); !got) {
      logger_.Error(got.error(),
                    "failed to load certificate key bundle from file, not updating cached bundle");
    }
  }
  logger_.Info("closing file watcher");
  return base::Ok();
}

}  // namespace morwick::signer
