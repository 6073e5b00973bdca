// JWT validation: what checks a token, where verification keys come from, and two
// ways of combining checks.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/decoded_jwt.h"
#include "auth/jws.h"
#include "base/context.h"
#include "base/error.h"

namespace morwick::auth {

// Checks one token (compact JWS text).
// Thread safety: implementations are safe for concurrent use.
class Validator {
 public:
  virtual ~Validator() = default;
  // Checks a token decoded by DecodeJWT.
  virtual base::Status ValidateDecoded(const base::Context& ctx, const DecodedJWT& token) const = 0;
  base::Status Validate(const base::Context& ctx, std::string_view token) const {
    return ValidateDecoded(ctx, DecodeJWT(token));
  }
};

// Where the keys that verify a token's signature come from.
// Thread safety: implementations are safe for concurrent use.
class KeySet {
 public:
  virtual ~KeySet() = default;
  // The payload of `jws` once one of the set's keys verified its signature.
  virtual base::Result<std::string> VerifySignature(const base::Context& ctx,
                                                    const JWS& jws) const = 0;
  // The failure of the last fetch of a key set that fetches its keys, until a fetch
  // succeeds again (the keys of the last success stay in use meanwhile); success
  // for the others.
  virtual base::Status LastFetch() const { return base::Ok(); }
};

// The error of ValidateAny and ValidateAllMap without validators.
inline constexpr std::string_view kNoValidatorText =
    "internal error: ValidateAny must contain at least 1 Validator";

// Accepts a token that any of its validators accepts, tried in order; when all
// refuse, the last one's error is returned.
class ValidateAny final : public Validator {
 public:
  explicit ValidateAny(std::vector<std::shared_ptr<const Validator>> validators)
      : validators_(std::move(validators)) {}
  base::Status ValidateDecoded(const base::Context& ctx, const DecodedJWT& token) const override;

 private:
  std::vector<std::shared_ptr<const Validator>> validators_;
};

// A validator and the value that it stands for (for example a client's settings).
template <class V>
struct ValidateMapItem {
  std::shared_ptr<const Validator> validator;
  V value;
};

// Runs every item's validator (no short cut) and yields the values of those that
// accept the token, in item order; when none does, the last item's error.
// Thread safety: immutable; safe for concurrent use.
template <class V>
class ValidateAllMap {
 public:
  explicit ValidateAllMap(std::vector<ValidateMapItem<V>> items) : items_(std::move(items)) {}

  base::Result<std::vector<V>> Validate(const base::Context& ctx, const DecodedJWT& token) const {
    if (items_.empty()) return std::unexpected(base::Error(std::string(kNoValidatorText)));
    std::vector<V> accepted;
    std::optional<base::Error> last;
    for (const ValidateMapItem<V>& item : items_) {
      if (auto ok = item.validator->ValidateDecoded(ctx, token); ok) {
        accepted.push_back(item.value);
      } else {
        last = ok.error();
      }
    }
    if (accepted.empty()) return std::unexpected(*last);
    return accepted;
  }
  base::Result<std::vector<V>> Validate(const base::Context& ctx, std::string_view token) const {
    return Validate(ctx, DecodeJWT(token));
  }

 private:
  std::vector<ValidateMapItem<V>> items_;
};

}  // namespace morwick::auth
