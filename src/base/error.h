// Error values shared by every module: a message, an optional typed kind, and
// the causes it wraps. Errors are immutable and cheap to copy (shared state).
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace morwick::base {

// An error: the full message text, an optional kind (any copyable value whose
// type identifies the failure, such as NotExist or HttpResponse), and the
// errors it wraps (added by "%w" in Errorf or by Join).
// Thread safety: immutable after construction; safe to share.
class Error {
 public:
  explicit Error(std::string message);
  Error(std::string message, std::vector<Error> wrapped);

  // An error carrying `kind`; Is<K>()/As<K>() find it through any wrapping.
  template <class K>
  static Error WithKind(std::string message, K kind, std::vector<Error> wrapped = {}) {
    Error e(std::move(message), std::move(wrapped));
    e.data_->kind = std::move(kind);
    return e;
  }

  const std::string& message() const { return data_->message; }
  const std::vector<Error>& wrapped() const { return data_->wrapped; }

  // True when this error or any error it wraps (depth first) carries a kind of type K.
  template <class K>
  bool Is() const {
    return As<K>() != nullptr;
  }

  // The first kind of type K found in this error or its wrapped chain, or nullptr.
  template <class K>
  const K* As() const {
    if (const K* k = std::any_cast<K>(&data_->kind)) return k;
    for (const Error& w : data_->wrapped) {
      if (const K* k = w.As<K>()) return k;
    }
    return nullptr;
  }

  // The kind of type K carried by this error itself (not by what it wraps), or
  // nullptr: for callers that must recognise only unwrapped errors of a kind.
  template <class K>
  const K* OwnKind() const {
    return std::any_cast<K>(&data_->kind);
  }

  // True when `target` is this very error (same identity) or is wrapped by it.
  // Used for sentinel errors such as Canceled().
  bool Is(const Error& target) const;

  bool SameAs(const Error& other) const { return data_ == other.data_; }

 private:
  struct Data {
    std::string message;
    std::any kind;
    std::vector<Error> wrapped;
  };
  std::shared_ptr<Data> data_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

// Joins errors with `separator`; the result wraps every input. Requires a non-empty list.
Error Join(const std::vector<Error>& errors, std::string_view separator = "\n");

}  // namespace morwick::base
