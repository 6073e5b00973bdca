/*
 * Builds error values and searches the causes they wrap by identity. Each construction allocates
 * its own state and copies share it, so Is finds a copy of a sentinel but not another error with
 * the same text.
 */
#include "base/error.h"

namespace morwick::base {

Error::Error(std::string message) : data_(std::make_shared<Data>()) {
  data_->message = std::move(message);
}

Error::Error(std::string message, std::vector<Error> wrapped) : Error(std::move(message)) {
  data_->wrapped = std::move(wrapped);
}

bool Error::Is(const Error& target) const {
  if (SameAs(target)) return true;
  for (const Error& w : data_->wrapped) {
    if (w.Is(target)) return true;
  }
  return false;
}

Error Join(const std::vector<Error>& errors, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text.append(separator);
    text.append(errors[i].message());
  }
  return Error(std::move(text), errors);
}

}  // namespace morwick::base
