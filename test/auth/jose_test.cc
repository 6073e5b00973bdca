/*
 * Exercises signing, parsing and verifying compact JWS tokens, along with the JWK, strict JSON and
 * ECDSA signature code beneath them. Interoperability is checked in both directions against a
 * separate Python process, so a mistake shared by our signer and verifier still shows. The
 * remaining tests are mostly tables of bad input matched against part of the error message, which
 * pins down the check that refused it. Keys are generated afresh in each test, so expectations
 * rest on sizes, curves and messages and not on fixed signatures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/ecdsa_signature.h"
#include "auth/jose_algorithm.h"
#include "auth/jose_peer.h"
#include "auth/jwk.h"
#include "auth/jws.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/strict_json.h"
#include "keys/in_memory_key.h"
#include "pki/pem.h"

namespace morwick::auth {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// Encodes without padding, as compact tokens require; the parser tests below show that a "=" is
// refused.
std::string B64(std::string_view text) { return base::Base64Encode(text, base::kRawUrlBase64); }

// Picks a key the algorithm will accept: the curve comes from its traits, since ES256 refuses a
// P-384 key, and 2048 bits serve all RSA algorithms here. Whatever is neither RSA nor ECDSA gets
// an Ed25519 key.
std::shared_ptr<keys::InMemoryKey> KeyFor(Algorithm alg) {
  const AlgorithmTraits traits = TraitsOf(alg);
  switch (traits.key_algorithm) {
    case keys::PublicKeyAlgorithm::kRSA:
      return *keys::GenerateRSAKey(2048);
    case keys::PublicKeyAlgorithm::kECDSA:
      return *keys::GenerateECKey(traits.curve);
    default:
      return *keys::GenerateEd25519Key();
  }
}

// Goes through the names so that the tests cover exactly the default allow-list; an algorithm
// added to that list joins the interoperability tests by itself.
std::vector<Algorithm> AllAlgorithms() {
  std::vector<Algorithm> all;
  for (const std::string& name : AllAsymmetricAlgorithms()) all.push_back(*AlgorithmFromName(name));
  return all;
}

// Parsing only checks the form and the algorithm name, so a parsed token proves nothing until
// VerifyJWS has run with the key.
base::Status ParseAndVerify(const std::string& token, const keys::PublicKey& key) {
  auto jws = ParseCompactJWS(token, AllAsymmetricAlgorithms());
  if (!jws) return base::Fail(jws.error());
  return VerifyJWS(*jws, key);
}

// Tokens we sign verify with PyJWT (public key as PEM) and jwcrypto (our public JWK).
TEST(JoseInteropTest, PeerVerifiesOurTokens) {
  const json claims = {{"iss", "morwick"}, {"sub", "svc-a"}, {"aud", "x"}, {"n", 7}};
  json cases = json::array();
  for (Algorithm alg : AllAlgorithms()) {
    auto key = KeyFor(alg);
    auto token = SignCompactJWS(*key, alg, claims.dump(), {"kid-1", "JWT"});
    ASSERT_TRUE(token) << token.error().message();
    // Checked with our own verifier first, so that a later refusal by the peer points to a
    // difference in format and not to a broken signature.
    ASSERT_TRUE(ParseAndVerify(*token, key->Public())) << AlgorithmName(alg);
    auto jwk = PublicJWK(key->Public(), "kid-1", AlgorithmName(alg));
    ASSERT_TRUE(jwk) << jwk.error().message();
    // The same public key goes out in two encodings, so the peer tests our PEM output and our JWK
    // output as well as the signature.
    cases.push_back({{"alg", AlgorithmName(alg)},
                     {"token", *token},
                     {"claims", claims},
                     {"jwk", *jwk},
                     {"pem", pki::EncodePem("PUBLIC KEY", key->Public().Der())}});
  }
  // Output that isn't JSON comes back as a discarded value and not as an exception, so the array
  // check below is what catches a peer that failed to run. The size check then makes indexing by
  // case number valid.
  const json results = testing::RunJosePeer("verify", cases.dump());
  ASSERT_TRUE(results.is_array()) << results.dump();
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i]["pyjwt"], "ok") << cases[i]["alg"];
    EXPECT_EQ(results[i]["jwcrypto"], "ok") << cases[i]["alg"];
  }
}

// Tokens the peer signs verify with keys read from the peer's JWK Set; each fails
// with the key of another algorithm and when its payload is replaced.
TEST(JoseInteropTest, WeVerifyPeerTokens) {
  std::string algs;
  // Each name brings its own leading space, which also separates the first one from the "sign"
  // command.
  for (const std::string& name : AllAsymmetricAlgorithms()) algs += " " + name;
  const json peer = testing::RunJosePeer("sign" + algs);
  ASSERT_TRUE(peer.is_object()) << peer.dump();
  auto keys = ParseJWKSet(peer["keys"].dump());
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), AllAsymmetricAlgorithms().size());
  // Returns a pointer into the parsed set, valid as long as `keys` is neither changed nor
  // destroyed, or null when no key has that ID.
  auto key_for = [&](const std::string& kid) -> const JSONWebKey* {
    for (const JSONWebKey& k : *keys) {
      if (k.key_id() == kid) return &k;
    }
    return nullptr;
  };
  for (const json& t : peer["tokens"]) {
    SCOPED_TRACE(t.dump());
    auto jws = ParseCompactJWS(t["token"].get<std::string>(), AllAsymmetricAlgorithms());
    ASSERT_TRUE(jws) << jws.error().message();
    EXPECT_EQ(jws->key_id, t["kid"]);
    const JSONWebKey* key = key_for(jws->key_id);
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(VerifyJWS(*jws, key->public_key()))
        << VerifyJWS(*jws, key->public_key()).error().message();
    EXPECT_EQ(json::parse(jws->payload), peer["claims"]);

    // Takes the first key of the set, or the last when the first is the right one. This needs a
    // set of at least two keys, or `other` would be the right key itself.
    const JSONWebKey* other = &keys->front() == key ? &keys->back() : &keys->front();
    EXPECT_FALSE(VerifyJWS(*jws, other->public_key()));
    // Keeps the header and the signature and swaps only the payload part of the signing input. The
    // decoded `payload` field stays as it was, so the refusal shows that verification works on the
    // signing input.
    JWS tampered = *jws;
    tampered.signing_input = tampered.signing_input.substr(0, tampered.signing_input.find('.')) +
                             "." + B64(R"({"iss":"peer","sub":"root","n":1})");
    EXPECT_FALSE(VerifyJWS(tampered, key->public_key()));

    // The key's verifier agrees, on first use (preparing its context) and after.
    for (int use = 0; use < 2; ++use) {
      ASSERT_NE(key->verifier(), nullptr);
      EXPECT_TRUE(key->verifier()->Verify(*jws));
      auto refused = key->verifier()->Verify(tampered);
      ASSERT_FALSE(refused);
      // Both ways of verifying must give the same message, so callers can move from one to the
      // other without a visible change.
      EXPECT_EQ(refused.error().message(), VerifyJWS(tampered, key->public_key()).error().message());
      EXPECT_FALSE(other->verifier()->Verify(*jws));
    }
  }
}

TEST(JwsTest, RefusesTokensThatNoAsymmetricKeyMayAccept) {
  auto rsa = *keys::GenerateRSAKey(2048);
  auto p256 = *keys::GenerateECKey(keys::Curve::kP256);
  auto p384 = *keys::GenerateECKey(keys::Curve::kP384);
  auto ed = *keys::GenerateEd25519Key();
  const std::string payload = B64(R"({"sub":"a"})");
  const std::string es256 = *SignCompactJWS(*p256, Algorithm::kES256, R"({"sub":"a"})");
  // Header and payload without the last dot, ready for another signature to be attached.
  const std::string es256_body = es256.substr(0, es256.rfind('.'));
  auto raw_sig = *base::Base64Decode(es256.substr(es256.rfind('.') + 1), base::kRawUrlBase64);
  // The same valid signature in DER form. Its length varies with the values of r and s, so the
  // matching case below expects only "ES256 needs 64" and not the actual count.
  auto der_sig = *EcdsaRawToDer(raw_sig);
  const std::string rs256 = *SignCompactJWS(*rsa, Algorithm::kRS256, R"({"sub":"a"})");

  // Wider than any sensible allow-list: with "none" and the HMAC names let through, every token
  // below parses and the refusal has to come from VerifyJWS.
  std::vector<std::string> every_name(AllAsymmetricAlgorithms().begin(),
                                      AllAsymmetricAlgorithms().end());
  every_name.insert(every_name.end(), {"none", "HS256", "HS384", "HS512"});

  struct Case {
    std::string name;
    std::string token;
    keys::PublicKey key;
    std::string error;
  };
  // Cuts are made in base64 characters. An ES256 signature of 64 bytes takes 86 characters, so
  // dropping 2 leaves 84, which decode to 63 bytes. An RS256 signature of 256 bytes takes 342, so
  // dropping 6 leaves 336, or 252 bytes. Both remain well-formed base64 and therefore reach the
  // length check in verification. The swapped payload keeps a signature of the right length, so
  // only the cryptographic check can refuse it.
  const std::vector<Case> cases = {
      {"alg none", B64(R"({"alg":"none"})") + "." + payload + ".", rsa->Public(),
       "unsupported signature algorithm \"none\""},
      // The public key's DER as an HMAC secret: the classic confusion attack.
      {"HS256 with an RSA key", B64(R"({"alg":"HS256"})") + "." + payload + ".c2ln", rsa->Public(),
       "unsupported signature algorithm \"HS256\""},
      {"ES256 with an RSA key", es256, rsa->Public(), "key of type RSA cannot be used with ES256"},
      {"ES256 with a P-384 key", es256, p384->Public(), "ES256 needs curve P-256, key is on P-384"},
      {"ES256 with an Ed25519 key", es256, ed->Public(), "cannot be used with ES256"},
      {"RS256 with an EC key", rs256, p256->Public(), "key of type EC cannot be used with RS256"},
      {"ES256 signature one byte short", es256.substr(0, es256.size() - 2), p256->Public(),
       "signature of 63 bytes, ES256 needs 64"},
      {"ES256 signature in DER",
       es256_body + "." + base::Base64Encode(der_sig, base::kRawUrlBase64), p256->Public(),
       "ES256 needs 64"},
      {"RS256 signature truncated", rs256.substr(0, rs256.size() - 6), rsa->Public(),
       "RS256 needs 256"},
      {"empty signature", es256_body + ".", p256->Public(), "signature of 0 bytes"},
      {"payload swapped",
       es256_body.substr(0, es256_body.find('.')) + "." + B64(R"({"sub":"root"})") +
           es256.substr(es256.rfind('.')),
       p256->Public(), "signature verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Verification refuses even when a caller's allow-list lets the name through.
    auto jws = ParseCompactJWS(c.token, every_name);
    ASSERT_TRUE(jws) << jws.error().message();
    auto ok = VerifyJWS(*jws, c.key);
    ASSERT_FALSE(ok);
    EXPECT_THAT(ok.error().message(), HasSubstr(c.error));
  }
  // The ordinary allow-list stops "none" and HS* at parsing.
  for (const char* alg : {"none", "HS256"}) {
    // The full message is compared here, to show that the parser refused the name and not the
    // empty signature.
    auto jws = ParseCompactJWS(B64(std::string(R"({"alg":")") + alg + "\"}") + "." + payload + ".",
                               AllAsymmetricAlgorithms());
    ASSERT_FALSE(jws);
    EXPECT_EQ(jws.error().message(), std::string("unexpected signature algorithm \"") + alg + "\"");
  }
}

TEST(JwsTest, ParserRefusesMalformedTokens) {
  // A valid payload and a decodable signature, reused so that each token below is wrong in one
  // place only.
  const std::string p = B64("{}");
  const std::string s = B64("sig");
  struct Case {
    std::string token;
    std::string error;
  };
  // Padding and line breaks count as invalid characters and are not skipped. Five base64
  // characters, or one, can't encode whole bytes, since a remainder of one character holds just 6
  // bits; such parts pass the character check and fail in decoding. Algorithm names are
  // case-sensitive, and a "crit" header is refused even when the parameter it lists is present. In
  // the last case the payload alone fills the size limit, so the header, dots and signature push
  // the token over it.
  const std::vector<Case> cases = {
      {"", "three parts"},
      {B64(R"({"alg":"ES256"})") + "." + p, "three parts"},
      {B64(R"({"alg":"ES256"})") + "." + p + "." + s + "." + s, "three parts"},
      {B64(R"({"alg":"ES256"})") + "=." + p + "." + s, "invalid character"},
      {B64(R"({"alg":"ES256"})") + "." + p + ".\n" + s, "invalid character"},
      {"!!!." + p + "." + s, "invalid character"},
      {"AAAAA." + p + "." + s, "invalid header encoding"},
      {B64("[1]") + "." + p + "." + s, "invalid header: not a JSON object"},
      {B64("{") + "." + p + "." + s, "invalid header"},
      {B64(R"({"alg":"ES256","alg":"none"})") + "." + p + "." + s, "duplicate key \"alg\""},
      {B64(R"({"typ":"JWT"})") + "." + p + "." + s, "header has no \"alg\""},
      {B64(R"({"alg":5})") + "." + p + "." + s, "header has no \"alg\""},
      {B64(R"({"alg":"es256"})") + "." + p + "." + s, "unexpected signature algorithm \"es256\""},
      {B64(R"({"alg":"ES256","kid":1})") + "." + p + "." + s, "\"kid\" is not a string"},
      {B64(R"({"alg":"ES256","crit":["exp"],"exp":1})") + "." + p + "." + s,
       "unsupported critical header parameters"},
      {B64(R"({"alg":"ES256","x":)" + std::string(100, '[') + std::string(100, ']') + "}") + "." +
           p + "." + s,
       "nested deeper than 64 levels"},
      {B64(R"({"alg":"ES256"})") + ".A." + s, "invalid payload encoding"},
      {B64(R"({"alg":"ES256"})") + "." + p + ".A", "invalid signature encoding"},
      {B64(R"({"alg":"ES256"})") + "." + std::string(kMaxCompactJWSSize, 'A') + "." + s,
       "exceeds the limit"},
  };
  for (const Case& c : cases) {
    // Shortened because the last token is longer than kMaxCompactJWSSize and would flood the
    // failure output.
    SCOPED_TRACE(c.token.substr(0, 80));
    auto jws = ParseCompactJWS(c.token, AllAsymmetricAlgorithms());
    ASSERT_FALSE(jws);
    EXPECT_THAT(jws.error().message(), HasSubstr(c.error));
  }
}

TEST(JwsTest, SigningChecksTheKeyAndCarriesHeaderFields) {
  auto p256 = *keys::GenerateECKey(keys::Curve::kP256);
  // The key is checked against the algorithm before a token is produced: first a wrong curve
  // within the same key type, then a wrong key type. The payload needn't be JSON.
  auto refused = SignCompactJWS(*p256, Algorithm::kES384, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to sign JWS: ES384 needs curve P-384, key is on P-256");
  EXPECT_FALSE(SignCompactJWS(*p256, Algorithm::kRS256, "x"));

  auto token = *SignCompactJWS(*p256, Algorithm::kES256, "any bytes", {"k1", "JWT"});
  auto jws = *ParseCompactJWS(token, AllAsymmetricAlgorithms());
  // Compares the whole header object, so a member added by the signer that nobody asked for would
  // fail the test too.
  EXPECT_EQ(jws.header, json({{"alg", "ES256"}, {"kid", "k1"}, {"typ", "JWT"}}));
  EXPECT_EQ(jws.payload, "any bytes");
  EXPECT_TRUE(VerifyJWS(jws, p256->Public()));

  // The key type fits PS256 here, so the refusal comes from the size alone.
  auto small = *keys::GenerateRSAKey(1024);
  auto weak = SignCompactJWS(*small, Algorithm::kPS256, "x");
  ASSERT_FALSE(weak);
  EXPECT_THAT(weak.error().message(), HasSubstr("RSA key of 1024 bits is too small for PS256"));
}

TEST(JoseAlgorithmTest, SigningAlgorithmFollowsTheKey) {
  struct Case {
    std::shared_ptr<keys::InMemoryKey> key;
    Algorithm want;
  };
  // RSA sizes between two steps fall back to the lower one: 2560 bits still gives RS256, and 3072
  // is enough for RS384. For EC keys the curve decides.
  const std::vector<Case> cases = {
      {*keys::GenerateRSAKey(2048), Algorithm::kRS256},
      {*keys::GenerateRSAKey(3072), Algorithm::kRS384},
      {*keys::GenerateRSAKey(2560), Algorithm::kRS256},
      {*keys::GenerateECKey(keys::Curve::kP256), Algorithm::kES256},
      {*keys::GenerateECKey(keys::Curve::kP384), Algorithm::kES384},
      {*keys::GenerateECKey(keys::Curve::kP521), Algorithm::kES512},
      {*keys::GenerateEd25519Key(), Algorithm::kEdDSA},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SigningAlgorithmForKey(c.key->Public()), c.want) << c.key->Public().TypeName();
  }
  // A default-constructed public key holds no key, so there is no algorithm to choose.
  EXPECT_FALSE(SigningAlgorithmForKey(keys::PublicKey()));
}

TEST(JwkTest, WrittenPublicKeysReadBack) {
  // One algorithm for each key type and curve is enough, as the JWK merely carries the algorithm
  // name along.
  for (Algorithm alg : {Algorithm::kRS256, Algorithm::kES256, Algorithm::kES384, Algorithm::kES512,
                        Algorithm::kEdDSA}) {
    auto key = KeyFor(alg);
    auto written = PublicJWK(key->Public(), "k", AlgorithmName(alg), "sig");
    ASSERT_TRUE(written);
    auto read = ParseJWK(*written);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_TRUE(read->public_key().Equal(key->Public())) << AlgorithmName(alg);
    EXPECT_EQ(read->key_id(), "k");
    EXPECT_EQ(read->algorithm(), AlgorithmName(alg));
    EXPECT_EQ(read->use(), "sig");
  }
}

TEST(JwkTest, KeySetReadsEveryKeyTypeOrFailsWhole) {
  auto p256 = *keys::GenerateECKey(keys::Curve::kP256);
  json ec = *PublicJWK(p256->Public());
  // A symmetric key may sit in the set beside an EC key. It then has a secret but an empty public
  // key, so callers must test public_key() before they verify with it.
  auto set = ParseJWKSet(
      json({{"keys", {ec, {{"kty", "oct"}, {"k", B64("secret")}, {"kid", "h"}}}}}).dump());
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->size(), 2u);
  EXPECT_EQ((*set)[0].key_type(), "EC");
  EXPECT_EQ((*set)[1].key_type(), "oct");
  EXPECT_FALSE((*set)[1].public_key());
  EXPECT_EQ(std::string((*set)[1].secret().begin(), (*set)[1].secret().end()), "secret");

  // Flipping the lowest bit of the last byte leaves y at its full length. It therefore decodes
  // normally, and the refusal comes from building the key.
  json off_curve = ec;
  auto y = *base::Base64Decode(ec["y"].get<std::string>(), base::kRawUrlBase64);
  y.back() ^= 1;
  off_curve["y"] = base::Base64Encode(y, base::kRawUrlBase64);
  // Removing 4 base64 characters takes away exactly 3 bytes, so x is still valid base64: 43
  // characters for 32 bytes become 39 for 29. Coordinates must have the full width of the curve.
  json short_x = ec;
  short_x["x"] = ec["x"].get<std::string>().substr(4);

  struct Case {
    std::string name;
    std::string document;
    std::string error;
  };
  // One bad key fails the whole set, even next to a good one, and the error names it by an index
  // that starts at 0: the DSA key after the EC key is "key 1". The oversized document is nothing
  // but spaces, yet the error is about size, so the limit is applied ahead of any complaint about
  // its syntax.
  const std::vector<Case> cases = {
      {"not JSON", "{", "invalid JWK Set"},
      {"no keys", "{}", "no \"keys\" array"},
      {"keys not an array", R"({"keys":{}})", "no \"keys\" array"},
      {"duplicate member", R"({"keys":[],"keys":[]})", "duplicate key"},
      {"unknown type", json({{"keys", {ec, {{"kty", "DSA"}}}}}).dump(),
       "key 1: unsupported key type \"DSA\""},
      {"X25519", json({{"keys", {{{"kty", "OKP"}, {"crv", "X25519"}, {"x", B64("x")}}}}}).dump(),
       "unsupported curve \"X25519\""},
      {"point off the curve", json({{"keys", {off_curve}}}).dump(), "invalid EC key"},
      {"short coordinate", json({{"keys", {short_x}}}).dump(), "missing or invalid \"x\""},
      {"RSA without n", json({{"keys", {{{"kty", "RSA"}, {"e", "AQAB"}}}}}).dump(),
       "missing or invalid \"n\""},
      {"RSA exponent 0",
       json({{"keys", {{{"kty", "RSA"}, {"n", "Ar-MdDSB"}, {"e", "AA"}}}}}).dump(),
       "invalid RSA key"},
      {"RSA even modulus",
       json({{"keys", {{{"kty", "RSA"}, {"n", "Ar-MdDSC"}, {"e", "AQAB"}}}}}).dump(),
       "invalid RSA key"},
      {"padded value", json({{"keys", {{{"kty", "oct"}, {"k", "c2VjcmV0MQ=="}}}}}).dump(),
       "missing or invalid \"k\""},
      {"kid a number", json({{"keys", {{{"kty", "oct"}, {"k", "AA"}, {"kid", 1}}}}}).dump(),
       "missing or invalid \"kid\""},
      {"too large", std::string(kMaxJWKSetSize + 1, ' '), "exceeds the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseJWKSet(c.document);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
  }
}

TEST(StrictJsonTest, NamesAreUniquePerObjectAndNestingIsBounded) {
  // A depth of 3 gives "[[[]]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    std::string error;  // empty: accepted, and equal to a plain parse
  };
  // A name may recur in sibling or nested objects, but not within one object, however deep that
  // object lies. Nesting of exactly kMaxJSONDepth is accepted and one level more is refused. The
  // large integer is the highest unsigned 64-bit value, which must come through without turning
  // into a rounded floating-point number.
  const std::vector<Case> cases = {
      {R"([{"a":1},{"a":2}])", ""},
      {R"({"a":{"b":1},"b":[{"b":2,"a":3}],"c":null})", ""},
      {R"({"a":[1,{"x":1,"x":2}]})", "duplicate key \"x\""},
      {R"({"a":1,"b":{},"a":2})", "duplicate key \"a\""},
      {R"({"u":"\u00e9","n":-1.5e3,"i":18446744073709551615,"t":true})", ""},
      {nested(base::kMaxJSONDepth), ""},
      {nested(base::kMaxJSONDepth + 1), "nested deeper than 64 levels"},
      {R"({"a":1} x)", "invalid JSON"},
      {"\"\xff\"", "invalid JSON"},
      {"", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base::ParseStrictJSON(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // The plain parser serves as the reference, so the strict one may refuse more but must not
      // read an accepted text differently.
      EXPECT_EQ(*got, nlohmann::json::parse(c.text));
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(EcdsaSignatureTest, ConvertsBothWaysWithPadding) {
  // r with its high bit set (DER adds a zero byte) and a short s (raw pads it).
  std::vector<uint8_t> raw(64, 0);
  // Bytes 0 to 31 are r and 32 to 63 are s, both big-endian, so s is 2. In DER, r takes 33 content
  // bytes because of the added zero, and s takes 1. Converting back must drop that zero and put
  // the 31 leading zeros of s back.
  raw[0] = 0x80;
  raw[31] = 1;
  raw[63] = 2;
  auto der = EcdsaRawToDer(raw);
  ASSERT_TRUE(der);
  EXPECT_EQ(EcdsaDerToRaw(*der, 32), raw);
  // The 32-byte r can't fit a width of 16, and it must be refused and not cut short.
  EXPECT_FALSE(EcdsaDerToRaw(*der, 16));
  std::vector<uint8_t> trailing = *der;
  // Bytes after the DER sequence are refused, so that one signature can't be passed around in
  // several encodings.
  trailing.push_back(0);
  EXPECT_FALSE(EcdsaDerToRaw(trailing, 32));
}

}  // namespace
}  // namespace morwick::auth
