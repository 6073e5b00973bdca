// Signing on a SoftHSM2 token through the PKCS#11 client against a bare
// C_SignInit + C_Sign loop on the same token.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "keys/digest.h"
#include "keys/pkcs11_client.h"
#include "keys/pkcs11_encoding.h"
#include "keys/softhsm_token.h"

namespace morwick::keys {
namespace {

// Hashed on the first call and kept, so both benchmarks sign the same digest and the hashing is
// not repeated per iteration.
const std::vector<uint8_t>& Sha256Digest() {
  static const std::vector<uint8_t> digest =
      Digest(Hash::kSHA256, std::vector<uint8_t>{'b', 'e', 'n', 'c', 'h'}).value();
  return digest;
}

// The library may call this several times with growing iteration counts, so each call builds its
// own client and key and releases them at the end. Only the loop over state is timed.
void BM_HsmSign(benchmark::State& state, KeyConfig config) {
  ClientOptions options;
  options.driver_path = testing::kSoftHsmModule;
  options.partition_label = "morwick";
  options.signing_enabled = true;
  options.instance_name = "bench";
  auto client = Client::New(options, testing::kUserPin, log::Logger());
  if (!client) return state.SkipWithError(client.error().message().c_str());
  auto key = config.KeyType() == KeyType::kRSA
                 ? (*client)->GenerateRSAKey(config.RSAKeySize(), nullptr)
                 : (*client)->GenerateECKey(config.ECCurve(), nullptr);
  if (!key) return state.SkipWithError(key.error().message().c_str());
  const SignerOpts opts{Hash::kSHA256};
  for (auto _ : state) {
    auto signature = (*key)->Sign(Sha256Digest(), opts);
    if (!signature) {
      state.SkipWithError(signature.error().message().c_str());
      // SkipWithError does not leave the loop by itself. The break still leads to the cleanup
      // below.
      break;
    }
    benchmark::DoNotOptimize(signature->data());
  }
  (void)(*key)->Cleanup();
  (void)(*client)->CloseSession(base::Context::Background());
}

// The bare calls: the module loaded, a logged-in session, a key pair, and nothing
// of ours around C_SignInit and C_Sign.
void BM_RawPkcs11Sign(benchmark::State& state, KeyConfig config) {
  void* handle = dlopen(testing::kSoftHsmModule, RTLD_NOW | RTLD_LOCAL);
  // This is the one symbol looked up by name; the other functions are reached through the table it
  // fills in.
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  get_list(&f);
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  f->C_Initialize(&args);
  CK_SLOT_ID slots[8];
  // Goes in as the capacity of slots and comes back as the number of slots found.
  CK_ULONG count = 8;
  f->C_GetSlotList(CK_TRUE, slots, &count);
  const CK_SLOT_ID slot = slots[0];  // the initialised token comes first
  CK_SESSION_HANDLE session = 0;
  // PKCS#11 demands the serial flag for every session, and the read-write flag is needed to create
  // key objects on the token.
  f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
  std::string pin = testing::kUserPin;
  f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());

  CK_BBOOL yes = CK_TRUE;
  // The attribute templates hold pointers to these locals, not copies, so they must stay alive
  // until C_GenerateKeyPair has returned.
  CK_ULONG bits = config.RSAKeySize();
  // 65537 as a big-endian integer: 0x01 0x00 0x01.
  CK_BYTE exponent[] = {1, 0, 1};
  std::span<const uint8_t> params = CurveParams(config.ECCurve());
  std::vector<CK_ATTRIBUTE> pub = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_VERIFY, &yes, sizeof yes}};
  // Both mechanisms start out as the EC ones, and the RSA branch below replaces them.
  CK_MECHANISM generate{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_MECHANISM sign{CKM_ECDSA, nullptr, 0};
  std::vector<uint8_t> data = Sha256Digest();
  if (config.KeyType() == KeyType::kRSA) {
    pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
    pub.push_back({CKA_PUBLIC_EXPONENT, exponent, sizeof exponent});
    generate.mechanism = CKM_RSA_PKCS_KEY_PAIR_GEN;
    sign.mechanism = CKM_RSA_PKCS;
    // CKM_RSA_PKCS pads its input but does not say which hash it is, so the DigestInfo header goes
    // in front: 19 bytes plus the 32 of the digest make 51. CKM_ECDSA takes the bare digest.
    auto prefix = DigestInfoPrefix(Hash::kSHA256);
    data.insert(data.begin(), prefix.begin(), prefix.end());
  } else {
    // pValue is a non-const pointer, hence the cast. The template is input to the key generation.
    pub.push_back({CKA_EC_PARAMS, const_cast<uint8_t*>(params.data()), params.size()});
  }
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes},
                         {CKA_SIGN, &yes, sizeof yes},
                         {CKA_SENSITIVE, &yes, sizeof yes}};
  CK_OBJECT_HANDLE public_key = 0, private_key = 0;
  if (CK_RV rv = f->C_GenerateKeyPair(session, &generate, pub.data(), pub.size(), priv, 3,
                                      &public_key, &private_key);
      rv != CKR_OK) {
    // No return is needed: after SkipWithError the loop runs zero times, and control goes on to
    // the teardown.
    state.SkipWithError(("C_GenerateKeyPair failed: " + std::to_string(rv)).c_str());
  }
  // Room for either key: a P-256 signature takes 64 bytes and an RSA-2048 one 256.
  std::vector<uint8_t> signature(512);
  for (auto _ : state) {
    // C_Sign overwrites the length with the size of the signature, so the capacity is set anew
    // each time.
    CK_ULONG length = signature.size();
    // A successful C_Sign ends the signing operation, so each signature needs its own C_SignInit,
    // and the pair is what gets timed.
    if (f->C_SignInit(session, &sign, private_key) != CKR_OK ||
        f->C_Sign(session, data.data(), data.size(), signature.data(), &length) != CKR_OK) {
      state.SkipWithError("C_Sign failed");
      break;
    }
    benchmark::DoNotOptimize(signature.data());
  }
  // CKA_TOKEN objects outlive the session, and the token serves the whole run, so without this
  // each call would leave a key pair behind.
  f->C_DestroyObject(session, private_key);
  f->C_DestroyObject(session, public_key);
  f->C_Logout(session);
  f->C_CloseSession(session);
  // Finalizing must come before the library is unloaded, and it lets the next call initialize the
  // module again.
  f->C_Finalize(nullptr);
  dlclose(handle);
}

// Each key type is registered for the client and then for the bare loop, so the two results to
// compare stand next to each other.
BENCHMARK_CAPTURE(BM_HsmSign, EC_P256, KeyConfig::kP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RawPkcs11Sign, EC_P256, KeyConfig::kP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HsmSign, RSA_2048, KeyConfig::kRSA2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RawPkcs11Sign, RSA_2048, KeyConfig::kRSA2048)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace morwick::keys

// One token for the whole run, in a temporary directory.
int main(int argc, char** argv) {
  // Built before the first benchmark runs and destroyed when main returns, so the token exists for
  // as long as any benchmark needs it.
  morwick::keys::testing::SoftHsmTokens tokens;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
