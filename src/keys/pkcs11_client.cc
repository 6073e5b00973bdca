/*
 * Creates signing key pairs on a PKCS#11 token and tracks them until they are destroyed. New opens
 * the driver and the sessions; the RSA and EC entry points then describe their key type in a
 * KeyShape and pass it to Generate, which does the token work common to both. Generate ties each
 * created pair to the caller's Cleaner and adds it to wait_for_cleanups_. CloseSession waits for
 * that count to reach zero, so the pairs have to be cleaned up before or during the wait for it to
 * succeed.
 */
#include "keys/pkcs11_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>

#include "base/format.h"
#include "base/secret.h"
#include "base/uuid.h"
#include "keys/extra_cleanup.h"
#include "keys/pkcs11_encoding.h"
#include "keys/pkcs11_key.h"

namespace morwick::keys {
namespace {

constexpr int kMinRSABits = 1024;
constexpr int kMaxRSABits = 4098;
constexpr uint8_t kPublicExponent[] = {0x01, 0x00, 0x01};

// Builds the CKA_LABEL text from a fixed prefix and four fields joined by colons: "pub",
// "RSA-2048", "node1" and 1700000000000 give a label ending in
// ":pub:RSA-2048:node1:1700000000000".
std::string Label(std::string_view kind, std::string_view config, std::string_view instance,
                  int64_t unix_millis) {
  return base::Sprintf("%s:%s:%s:%s:%d", "Talvex-Morwick", kind, config, instance, unix_millis);
}

// CKA_TOKEN makes the private key outlive the session, which is why it has to be destroyed
// explicitly. CKA_SENSITIVE with CKA_EXTRACTABLE false keeps its value on the token, neither
// readable in plain text nor wrappable.
std::vector<Attribute> PrivateTemplate(const std::string& label) {
  return {
      Attribute::Bool(CKA_TOKEN, true),        Attribute::Bool(CKA_SIGN, true),
      Attribute::Text(CKA_LABEL, label),       Attribute::Bool(CKA_SENSITIVE, true),
      Attribute::Bool(CKA_EXTRACTABLE, false),
  };
}

}  // namespace

// What differs between RSA and ECDSA key pairs.
struct Client::KeyShape {
  CK_MECHANISM_TYPE mechanism;
  std::string config_text;  // "RSA-2048", "ECC-P256"
  // The public template is `public_head`, the label, then `public_tail`.
  std::vector<Attribute> public_head;
  std::vector<Attribute> public_tail;
  // The order matters: read_public_key picks the values by position, so each type list must stay
  // in step with the indexes its lambda uses.
  std::vector<Attribute> public_attributes_to_read;
  std::function<base::Result<PublicKey>(const std::vector<Attribute>&)> read_public_key;
  std::function<std::shared_ptr<PKCS11PrivateKey>(KeyPair)> make_key;
};

base::Result<std::unique_ptr<Client>> Client::New(ClientOptions options, std::string pin,
                                                  log::Logger logger) {
  base::Secret secret_pin(pin);
  if (!options.signing_enabled) return base::Fail("HSM signing must be enabled");
  if (options.partition_label.empty()) {
    return base::Fail("HSM partition label value cannot be empty");
  }
  auto driver = ModuleFile::Open(options.driver_path);
  if (!driver) return std::unexpected(driver.error());
  // An empty list skips the hashing altogether. Otherwise the comparison is an exact string match,
  // so an entry in upper-case hexadecimal would not match the lower-case digest.
  if (!options.allowed_digests.empty()) {
    auto digest = (*driver)->Sha256Hex();
    if (!digest) return std::unexpected(digest.error());
    if (std::ranges::find(options.allowed_digests, *digest) == options.allowed_digests.end()) {
      return base::Fail("not allowed pkcs11 client library");
    }
  }
  auto session = PKCS11SessionWithReinitialise::NewSession(
      std::move(*driver), std::move(options.partition_label),
      std::move(options.partition_serial_number), std::move(secret_pin), options.sessions, logger);
  if (!session) return base::Fail("failed to create new session: %w", session.error());
  return std::unique_ptr<Client>(
      new Client(std::move(options.instance_name), std::move(logger), std::move(*session)));
}

base::Result<std::shared_ptr<CleanableSigner>> Client::GenerateRSAKey(uint16_t bits,
                                                                      Cleaner* cleaner) {
  if (bits < kMinRSABits || bits > kMaxRSABits) {
    return base::Fail("invalid RSA key size of %d, key size must be between %d-%d", bits,
                      kMinRSABits, kMaxRSABits);
  }
  KeyShape shape{
      CKM_RSA_PKCS_KEY_PAIR_GEN,
      base::Sprintf("RSA-%d", bits),
      {
          Attribute::Ulong(CKA_CLASS, CKO_PUBLIC_KEY),
          Attribute::Ulong(CKA_KEY_TYPE, CKK_RSA),
          Attribute::Bool(CKA_TOKEN, true),
          Attribute::Bool(CKA_VERIFY, true),
          Attribute::Bytes(CKA_PUBLIC_EXPONENT, kPublicExponent),
          Attribute::Ulong(CKA_MODULUS_BITS, bits),
      },
      {},
      {Attribute::Type(CKA_PUBLIC_EXPONENT), Attribute::Type(CKA_MODULUS)},
      [](const std::vector<Attribute>& values) {
        return RSAPublicKeyFromToken(values[0].value, values[1].value);
      },
      [](KeyPair pair) { return std::make_shared<RSAPrivateKey>(std::move(pair)); },
  };
  return Generate(shape, cleaner);
}

base::Result<std::shared_ptr<CleanableSigner>> Client::GenerateECKey(Curve curve,
                                                                     Cleaner* cleaner) {
  std::span<const uint8_t> params = CurveParams(curve);
  if (params.empty()) return base::Fail("unsupported elliptic curve");
  std::string name(CurveName(curve));
  // Drops the hyphen so that the label field has the same form as for RSA: "P-256" becomes
  // "ECC-P256".
  std::erase(name, '-');
  KeyShape shape{
      CKM_EC_KEY_PAIR_GEN,
      "ECC-" + name,
      {
          Attribute::Ulong(CKA_CLASS, CKO_PUBLIC_KEY),
          Attribute::Ulong(CKA_KEY_TYPE, CKK_EC),
          Attribute::Bool(CKA_TOKEN, true),
          Attribute::Bool(CKA_VERIFY, true),
      },
      {Attribute::Bytes(CKA_EC_PARAMS, params)},
      {Attribute::Type(CKA_EC_PARAMS), Attribute::Type(CKA_EC_POINT)},
      [](const std::vector<Attribute>& values) {
        return ECPublicKeyFromToken(values[0].value, values[1].value);
      },
      [](KeyPair pair) { return std::make_shared<ECPrivateKey>(std::move(pair)); },
  };
  return Generate(shape, cleaner);
}

base::Result<std::shared_ptr<CleanableSigner>> Client::Generate(const KeyShape& shape,
                                                                Cleaner* cleaner) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Read once so that both labels of a pair carry the same time and differ only in "pub" and
  // "priv".
  const int64_t now_ms =
      duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const PKCS11KeyPairID id(base::Uuid::NewV4().String());

  std::vector<Attribute> public_template = shape.public_head;
  public_template.push_back(
      Attribute::Text(CKA_LABEL, Label("pub", shape.config_text, instance_name_, now_ms)));
  public_template.insert(public_template.end(), shape.public_tail.begin(), shape.public_tail.end());
  auto handles = pk11_session_->GenerateKeyPair(
      id, shape.mechanism, public_template,
      PrivateTemplate(Label("priv", shape.config_text, instance_name_, now_ms)));
  if (!handles) return std::unexpected(handles.error());

  // The pair shares ownership of the session object, so a signer can still reach it after the
  // Client is gone. The public key stays empty until it has been read back below.
  KeyPair pair{pk11_session_, handles->private_key, handles->public_key, PublicKey()};
  auto values =
      pk11_session_->GetAttributeValue(pair.public_key_handle, shape.public_attributes_to_read);
  base::Result<PublicKey> public_key =
      values ? shape.read_public_key(*values) : std::unexpected(values.error());
  if (public_key) pair.public_key = *public_key;

  // From here on the pair belongs to the Cleaner unless someone becomes its owner,
  // also when reading its public key failed.
  std::shared_ptr<PKCS11PrivateKey> key = shape.make_key(std::move(pair));
  // Counted before the cleanup is handed over, because the Cleaner or an owner may run it from
  // then on and its Done must have a matching Add.
  wait_for_cleanups_.Add();
  auto counted = std::make_shared<std::atomic<bool>>(false);
  auto wrapper = SignerWithExtraCleanup(
      key,
      [key, pending = wait_for_cleanups_, counted](bool) mutable {
        // Done follows even when Cleanup fails, so a pair the token refuses to delete cannot hold
        // up CloseSession; the failure goes back through the returned status. The callback carries
        // its own copy of the wait group and does not touch the Client.
        auto status = key->Cleanup();
        // A pair cleaned up twice (an owner's explicit Cleanup after all) counts once.
        if (!counted->exchange(true)) pending.Done();
        return status;
      },
      cleaner, log_);
  if (!public_key) return base::Fail("failed to read public key from HSM: %w", public_key.error());
  return wrapper;
}

// Leaves wait_for_cleanups_ alone: a generated pair deleted this way still counts as outstanding
// until its own cleanup callback runs.
PKCS11SessionWithReinitialise::DestroyResult Client::DeleteObjectsByID(const PKCS11KeyPairID& id) {
  return pk11_session_->DestroyObjectsByID(id);
}

base::Status Client::CloseSession(const base::Context& ctx) {
  auto waited = wait_for_cleanups_.Wait(ctx);
  auto closed = pk11_session_->Close();
  if (!waited) {
    // The count is taken after the session was closed, so it can be lower than when the wait
    // ended. With three pairs generated and one cleaned up it reports 2.
    base::Error error =
        base::Errorf("closed the pkcs11 session with %d key pair clean-ups outstanding: %w",
                     wait_for_cleanups_.Count(), waited.error());
    if (!closed) return std::unexpected(base::Join({error, closed.error()}));
    return std::unexpected(error);
  }
  return closed;
}

}  // namespace morwick::keys
