// Parses arbitrary bytes as answers of the secret store (login, key-value secret, LDAP
// credentials, its error body) and of the NEB token endpoint with both error forms.
#include <cstddef>
#include <cstdint>
#include <string>

#include "connection/secret_source_wire.h"
#include "transport/json_exchange.h"

namespace {

using namespace morwick;

template <class T, class E>
void Parse(const runtime::ClientResponse& response) {
  auto result =
      transport::ParseResponse<T>(response, transport::JSONSuccess<T>(), transport::JSONError<E>());
  if (!result) (void)result.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  runtime::ClientResponse response;
  response.body.assign(reinterpret_cast<const char*>(data), size);
  for (int status : {200, 403}) {
    response.status = status;
    Parse<connection::VaultLoginResponse, connection::VaultError>(response);
    Parse<connection::VaultSecretResponse, connection::VaultError>(response);
    Parse<connection::VaultLDAPResponse, connection::VaultError>(response);
    Parse<connection::NEBOAuthResponse, connection::NEBOAuthError>(response);
  }
  return 0;
}
