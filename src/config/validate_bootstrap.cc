// Checks of the bootstrap section and of certificate-and-key file pairs.
#include <string>

#include "base/duration.h"
#include "base/format.h"
#include "config/file_checks.h"
#include "config/validate.h"
#include "config/validate_internal.h"

namespace morwick::config {
namespace {

// More sessions than any token serves; a larger number is a typing error.
constexpr int64_t kMaxSigningSessions = 1024;

// Renders a list for an error message: `user` and `pass` become `user, pass`, and an empty list
// becomes an empty string.
std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
  return out;
}

// Gathers errors instead of stopping at the first one. The exception is a missing csr, where it
// returns because everything after that point reads through it.
void CheckSelfSigned(const std::string& path, const BootstrapSelfSigned& s, FieldErrors& errs) {
  if (s.trust_root_directory.empty()) {
    errs.push_back(
        Required(Child(path, "trustRootDirectory"), "must define a trust root directory"));
  }
  const std::string csr_path = Child(path, "csr");
  if (!s.csr) {
    errs.push_back(Required(csr_path, "must supply a bootstrap certificate request"));
    return;
  }
  const BootstrapSelfSignedCSR& csr = *s.csr;
  const std::string duration_path = Child(csr_path, "duration");
  // Emptiness is tested before parsing, so a missing duration is reported as required and not as
  // malformed text.
  if (csr.duration.empty()) {
    errs.push_back(Required(duration_path, "must supply a duration"));
  } else if (base::Result<base::Duration> d = base::ParseDuration(csr.duration); !d) {
    errs.push_back(
        Invalid(duration_path, BadValue::Text(csr.duration),
                "must be a valid duration such as \"2160h\" or \"1h30m\": " + d.error().message()));
  }
  const std::string key_path = Child(csr_path, "privateKey");
  const std::string size_path = Child(key_path, "size");
  const std::string algorithm_path = Child(key_path, "algorithm");
  const X509PrivateKey& key = csr.private_key;
  // Does not end the checks. A size of 0 with RSA gives this error and the range error below,
  // since 0 is under 2048.
  if (key.size == 0) errs.push_back(Required(size_path, "must define size"));
  // An empty algorithm is treated as RSA. A size of 256 without an algorithm is therefore refused,
  // though it would pass with ECDSA.
  if (key.algorithm.empty() || key.algorithm == "RSA") {
    // Both bounds are inclusive and any size between them passes: 2048, 3000 and 4096 are
    // accepted, 2047 and 4097 are not.
    if (key.size < 2048 || key.size > 4096) {
      errs.push_back(Invalid(size_path, BadValue::Int(key.size),
                             "must be between 2048 & 4096 for RSA policyKeyAlgorithm"));
    }
  } else if (key.algorithm == "ECDSA") {
    // The sizes name the NIST curves, so the last is 521 and not 512.
    if (key.size != 256 && key.size != 384 && key.size != 521) {
      errs.push_back(NotSupported(size_path, BadValue::Int(key.size), {"256", "384", "521"}));
    }
  } else if (key.algorithm == "ED25519") {
    errs.push_back(
        Forbidden(algorithm_path, "Ed25519 is not supported for bootstrapping private keys"));
  } else {
    errs.push_back(NotSupported(algorithm_path, BadValue::Named(key.algorithm), {"RSA", "ECDSA"}));
  }
}

// Shared by the Kova and ORB checks, which pass themselves as the base class along with their own
// path, so errors appear under the section the user wrote. A missing csr and an empty instance
// name give the same error.
void CheckTalvex(const std::string& path, const BootstrapTalvex& t, FieldErrors& errs) {
  if (!t.csr || t.csr->instance_naming.empty()) {
    errs.push_back(Required(Child(Child(path, "csr"), "instanceNaming"), ""));
  }
  if (t.pkcs11) {
    const std::string lib_path = Child(Child(path, "pkcs11"), "clientLibraryPath");
    const std::string& lib = t.pkcs11->client_library_path;
    if (lib.empty()) {
      errs.push_back(Required(lib_path, "pkcs11.clientLibraryPath is required"));
    } else if (std::optional<std::string> err = StatError(lib)) {
      errs.push_back(
          Invalid(lib_path, BadValue::Text(lib), "invalid client library path: " + *err));
    }
    const int64_t sessions = t.pkcs11->signing_sessions;
    // Both ends are allowed: 0 and 1024 pass, -1 and 1025 fail.
    if (sessions < 0 || sessions > kMaxSigningSessions) {
      errs.push_back(Invalid(Child(Child(path, "pkcs11"), "signingSessions"),
                             BadValue::Int(sessions),
                             base::Sprintf("must be between 0 (chosen by the service) and %d",
                                           kMaxSigningSessions)));
    }
  }
}

void CheckKova(const std::string& path, const BootstrapKova& k, FieldErrors& errs) {
  const std::string auth_path = Child(path, "auth");
  if (!k.auth) {
    errs.push_back(Required(auth_path, "auth is required"));
  } else {
    const std::string key_path = Child(auth_path, "privateKeyFile");
    const File& key = k.auth->private_key_file;
    if (key.empty()) {
      errs.push_back(Required(key_path, "auth.privateKeyFile is required"));
    } else if (!PathMissing(key.path)) {
      // Reached when PathMissing is false; a path it reports as missing produces no error here.
      if (std::optional<std::string> err = ReadFileError(key.path)) {
        errs.push_back(
            Invalid(key_path, BadValue::Named(key.path), "failed to parse private key: " + *err));
      }
    }
    if (k.auth->client_id.IsNil()) {
      errs.push_back(Required(Child(auth_path, "clientID"), "auth.clientID is required"));
    }
  }
  // Runs even when auth is absent, so the inherited fields are reported in the same pass.
  CheckTalvex(path, k, errs);
}

// Accepts two shapes. One step delivers the access token itself, for example a file with one field
// name. Two steps deliver a username and password, then exchange them through orbOAuth, so the
// first step needs two names.
void CheckAccessToken(const std::string& path, const std::vector<SecretSourceStep>& steps,
                      FieldErrors& errs) {
  if (steps.empty()) {
    errs.push_back(
        Required(path, "must supply at least the 'file' or 'environmentVariable' source"));
    return;
  }
  // Returns at once because the code below assumes one or two steps; three steps give a single
  // error and their contents are not examined.
  if (steps.size() > 2) {
    errs.push_back(TooMany(path, static_cast<int64_t>(steps.size()), 2));
    return;
  }
  const bool two = steps.size() == 2;
  const SecretSourceStep& first = steps[0];
  const std::string first_path = Index(path, 0);
  // The environment variable source is looked at when the step has no file, and a step with
  // neither gets the error in the last branch.
  if (first.file) {
    if (first.file->fields.size() != (two ? 2u : 1u)) {
      errs.push_back(Invalid(
          Child(Child(first_path, "file"), "fields"), BadValue::Text(JoinComma(first.file->fields)),
          two ? "must supply TWO field names, for the fields in the YAML file containing the "
                "username and password"
              : "must supply ONE field name, for the field in the YAML file containing the "
                "access-token"));
    }
  } else if (first.environment_variable) {
    if (first.environment_variable->names.size() != (two ? 2u : 1u)) {
      errs.push_back(Invalid(
          Child(Child(first_path, "environmentVariable"), "names"),
          BadValue::Text(JoinComma(first.environment_variable->names)),
          two ? "must supply TWO names, for the environment variables containing the username "
                "and password"
              : "must supply ONE name, for the environment variable containing the "
                "access-token"));
    }
  } else {
    errs.push_back(Required(
        first_path,
        "the only possible sources in the first step are 'file' or 'environmentVariable'"));
  }
  // `two` is tested first, which keeps steps[1] from being read on a one-element list.
  if (two && !steps[1].orb_oauth) {
    errs.push_back(Required(Index(path, 1),
                            "the only possible source after 'file' or 'environmentVariable' is "
                            "'orbOAuth'"));
  }
}

void CheckOrb(const std::string& path, const BootstrapORB& o, FieldErrors& errs) {
  if (o.configuration_dn.empty()) errs.push_back(Required(Child(path, "configurationDN"), ""));
  const std::string conn_path = Child(path, "connection");
  const BootstrapConnection& conn = o.connection;
  if (conn.reference) {
    const std::string ref_path = Child(conn_path, "reference");
    if (conn.reference->name.empty()) errs.push_back(Required(Child(ref_path, "name"), ""));
    if (conn.reference->namespace_.empty()) {
      errs.push_back(Required(Child(ref_path, "namespace"), ""));
    }
  }
  if (conn.inline_) {
    const std::string inline_path = Child(conn_path, "inline");
    if (conn.inline_->url.empty()) errs.push_back(Required(Child(inline_path, "url"), ""));
    CheckAccessToken(Child(inline_path, "accessToken"), conn.inline_->access_token, errs);
  }
  // Equal flags mean both or neither is set, and either case is an error. The blocks above run
  // independently, so with both set their own errors are reported too.
  if (conn.reference.has_value() == conn.inline_.has_value()) {
    errs.push_back(Required(conn_path, "must supply exactly one of: reference, inline"));
  }
  CheckTalvex(path, o, errs);
}

}  // namespace

// Lies outside the unnamed namespace because CheckSigner in validate.cc calls it too, for a
// signer's file pair. Certificate and key are checked one after the other, and an error in the
// first does not hide one in the second.
void CheckCertificateAndKeyFiles(const std::string& path, const CertificateAndKeyFiles& files,
                                 FieldErrors& errs) {
  const std::string cert_path = Child(path, "certificateFile");
  if (files.certificate_file.empty()) {
    errs.push_back(Required(cert_path, "certificate file required"));
  } else if (!PathMissing(files.certificate_file.path)) {
    // A path that PathMissing reports is passed over without an error, so the contents are parsed
    // just for files it finds. The key below follows the same rule.
    if (std::optional<std::string> err = CertificateFileError(files.certificate_file.path)) {
      errs.push_back(Invalid(cert_path, BadValue::Named(files.certificate_file.path),
                             "failed to parse certificate: " + *err));
    }
  }
  const std::string key_path = Child(path, "privateKeyFile");
  if (files.private_key_file.empty()) {
    errs.push_back(Required(key_path, "privateKeyFile file required"));
  } else if (!PathMissing(files.private_key_file.path)) {
    if (std::optional<std::string> err = PrivateKeyFileError(files.private_key_file.path)) {
      errs.push_back(Invalid(key_path, BadValue::Named(files.private_key_file.path),
                             "failed to parse private key: " + *err));
    }
  }
}

FieldErrors ValidateBootstrap(std::string_view path, const Bootstrap& b) {
  const std::string root(path);
  FieldErrors errs;
  // Each section present is checked in full, even when too many are set, and the count comes
  // afterwards.
  if (b.file) CheckCertificateAndKeyFiles(Child(root, "file"), *b.file, errs);
  if (b.self_signed) CheckSelfSigned(Child(root, "selfSigned"), *b.self_signed, errs);
  if (b.kova) CheckKova(Child(root, "kova"), *b.kova, errs);
  if (b.orb) CheckOrb(Child(root, "orb"), *b.orb, errs);
  // Each has_value() adds 0 or 1. Kova together with orb gives 2, an empty section gives 0, and
  // both are refused.
  const int members =
      b.file.has_value() + b.self_signed.has_value() + b.kova.has_value() + b.orb.has_value();
  if (members != 1) {
    errs.push_back(Required(root, "must supply exactly one of: file, selfSigned, kova, orb"));
  }
  return errs;
}

}  // namespace morwick::config
