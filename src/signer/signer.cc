/*
 * Builds the missing-bundle error, with the message as text and in its kind.
 */
#include "signer/signer.h"

namespace morwick::signer {

base::Error NotExist(std::string message) {
  std::string text = message;
  return base::Error::WithKind(std::move(text), NotExistError{std::move(message)});
}

}  // namespace morwick::signer
