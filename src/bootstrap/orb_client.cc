/*
 * Implements the bootstrap client over ORB: it reads the issuer configuration from a credential
 * object, then requests and retrieves intermediate certificates. Each call that reaches ORB first
 * asks the connection's client function for an authenticated client, so authentication errors come
 * up per call and not at construction. GetConfiguration also stores the policy folder named in the
 * document, and later certificate requests go to that folder; before that, the folder of the
 * bootstrap section applies. NewClient builds an inline or a reference connection and wraps it in
 * an ORBClient, whose Start runs the connection's runnable.
 */
#include "bootstrap/orb_client.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/base64.h"
#include "base/format.h"
#include "base/secret.h"
#include "base/uuid.h"
#include "config/parse.h"
#include "connection/connection_handler.h"
#include "connection/secret_source.h"
#include "controller/annotations.h"
#include "kube/load_rest_config.h"
#include "process/version.h"
#include "transport/certificate_pending_error.h"

namespace morwick::bootstrap::orb {
namespace {

using base::Fail;
using config::remote::CAIssuerConfiguration;
using connection::TalvexAuthenticatedClient;

constexpr std::string_view kGenericCredential = "Generic Credential";

// The last segment of a DN split at backslashes.
std::string LastSegment(std::string_view dn) {
  // For "\Policy\morwick" the last backslash is at index 7, so the result is "morwick". A text
  // without a backslash comes back whole, and one that ends in a backslash gives an empty name.
  const size_t slash = dn.rfind('\\');
  return std::string(slash == std::string_view::npos ? dn : dn.substr(slash + 1));
}

// The answer of the certificate calls as an issuance result.
IssuanceResult ToIssuance(const base::Result<connection::IssuedCertificate>& issued) {
  IssuanceResult result{"", std::vector<pki::Certificate>{}};
  if (!issued) {
    // The error is passed on as it came, so a caller can still test its type.
    result.chain = std::unexpected(issued.error());
    return result;
  }
  // Set before the PEM check, so an answer without PEM data keeps its certificate ID beside the
  // error. Talvex::FetchLocked uses a non-empty ID even when the chain is an error.
  result.certificate_id = issued->certificate_id;
  if (issued->raw_pem.empty()) {
    result.chain = Fail("empty retrieve certificate response");
    return result;
  }
  result.chain = issued->AllCertificates();
  return result;
}

// Thread safety: safe for concurrent use; the lock guards sub_ca_policy_dn_.
class ORBClient : public ClientInterface, public runtime::Runnable {
 public:
  ORBClient(log::Logger logger, Connection connection, std::string configuration_dn,
            std::string sub_ca_policy_dn)
      : log_(std::move(logger)),
        connection_(std::move(connection)),
        configuration_dn_(std::move(configuration_dn)),
        sub_ca_policy_dn_(std::move(sub_ca_policy_dn)),
        sub_ca_friendly_name_(base::Uuid::NewV4().String()) {}

  // Blocks for as long as the connection's runnable does: for the inline connection, until the
  // context ends.
  base::Status Start(const base::Context& ctx) override { return connection_.runnable->Start(ctx); }

  // Resolves the DN, checks the class of the object, reads the credential and decodes its Generic
  // value. The name and ID of the returned document are overwritten with the last segment of the
  // DN and the GUID of the object, so values for them in the YAML have no effect.
  base::Result<CAIssuerConfiguration> GetConfiguration(const base::Context& ctx) override {
    auto client = connection_.client(ctx);
    if (!client) return std::unexpected(client.error());
    base::Result<connection::DNDetails> object = (*client)->DNToGUID(ctx, configuration_dn_);
    if (!object) {
      base::Error cause = object.error();
      const morwick::orb::ORBResultError* result = cause.As<morwick::orb::ORBResultError>();
      // Result code 400 is turned into a message that names the DN and the two possible causes;
      // any other error keeps its own text. Both get the same prefix below.
      if (result != nullptr && result->code == 400) {
        cause = base::Errorf(
            "the object at %s does not exist or the user running Morwick doesn't have permission "
            "to view it",
            configuration_dn_);
      }
      return Fail("error while validating configuration DN: %s", cause);
    }
    // Checked before the credential is read, so a DN that points at another kind of object is
    // reported as such and not as a retrieval error.
    if (object->class_name != kGenericCredential) {
      return Fail("unexpected object class at %s; got %q, expected %q", configuration_dn_,
                  object->class_name, kGenericCredential);
    }
    base::Result<TalvexAuthenticatedClient::CredentialResult> credential =
        (*client)->RetrieveCredential(ctx, configuration_dn_);
    if (!credential) return Fail("error while retrieving credential: %s", credential.error());
    // The inner error has three outcomes. None at all means the user can do more than it needs,
    // which is logged, and the call goes on. An ORB result with code 7 is the accepted case and
    // passes silently. Any other error ends the call.
    if (!credential->error) {
      log_.Error(nullptr,
                 "WARNING: Your Morwick seems to be using a Master Admin user. In the interests of "
                 "least-privilege, use a limited user instead, and only grant access to view and "
                 "read the morwick Generic credential that this Morwick needs.");
    } else if (const auto* result = credential->error->As<morwick::orb::ORBResultError>();
               result == nullptr || result->code != 7) {
      return Fail("error while retrieving credential: %s", *credential->error);
    }
    connection::Cred& cred = credential->cred;
    // Every credential value is wiped right after decoding and before the outcome is examined, so
    // this happens whether or not decoding worked. `cred` is a reference into the local result, so
    // the stored strings themselves are overwritten.
    base::Result<CAIssuerConfiguration> document = Decode(cred);
    for (connection::CredValue& value : cred.values) base::CleanseString(value.value);
    // Decode wraps its YAML error with %w, which keeps EmptyDocumentError detectable here.
    // Changing that to %s would lose this message.
    if (!document && document.error().Is<config::remote::EmptyDocumentError>()) {
      return Fail("the Generic value of the credential %s holds an empty configuration document",
                  configuration_dn_);
    }
    if (!document) return document;

    document->name = LastSegment(configuration_dn_);
    base::Result<base::Uuid> guid = base::Uuid::Parse(object->guid);
    if (!guid) return Fail("error while parsing GUID: %s", guid.error());
    document->id = guid->String();
    {
      // Stored last, after the GUID has parsed, so a failed call leaves the previous folder in
      // place. The assignment is unconditional: the document's folder replaces the configured one
      // whatever its value.
      std::unique_lock lock(mu_);
      sub_ca_policy_dn_ = document->sub_ca_provider.orb_policy_folder_dn;
    }
    return document;
  }

  // The key pair ID is not used for ORB. An absent validity stays absent in the request's
  // duration.
  IssuanceResult RequestIntermediateCertificate(const base::Context& ctx, std::string_view csr_pem,
                                                const keys::PKCS11KeyPairID&,
                                                std::optional<base::Duration> validity) override {
    std::string folder;
    {
      // The folder is copied under the shared lock and the lock is released before any call to
      // ORB, so a slow request does not hold up GetConfiguration. A folder stored after this point
      // applies to the next request.
      std::shared_lock lock(mu_);
      folder = sub_ca_policy_dn_;
    }
    auto client = connection_.client(ctx);
    if (!client) return {"", std::unexpected(client.error())};
    connection::CertificateRequest request;
    request.csr = std::string(csr_pem);
    request.duration = validity;
    request.custom_fields.push_back({"Origin", "", "morwick"});
    request.friendly_name = sub_ca_friendly_name_;
    base::Result<connection::IssuedCertificate> issued =
        (*client)->RequestCertificate(ctx, folder, request);
    // A pending answer is let through to ToIssuance with its type intact, so that the caller can
    // tell it from a failure. Other errors are flattened to text with a prefix.
    if (!issued && !issued.error().Is<transport::CertificatePendingError>()) {
      return {"", Fail("while requesting certificate: %s", issued.error())};
    }
    return ToIssuance(issued);
  }

  IssuanceResult RetrieveIntermediateCertificate(const base::Context& ctx,
                                                 std::string_view pickup_id) override {
    auto client = connection_.client(ctx);
    if (!client) return {"", std::unexpected(client.error())};
    base::Result<connection::IssuedCertificate> issued =
        (*client)->RetrieveCertificate(ctx, std::string(pickup_id));
    if (!issued) {
      // %w keeps the pending type, which polling depends on to go on asking. The %s below turns
      // any other error into plain text, whose original type can no longer be tested.
      if (issued.error().Is<transport::CertificatePendingError>()) {
        return {"", Fail("while retrieving certificate: %w", issued.error())};
      }
      return {"", Fail("while retrieving certificate: %s", issued.error())};
    }
    return ToIssuance(issued);
  }

  // Succeeds without contacting ORB, so the periodic calls from Talvex::SendMetrics go through
  // quietly.
  base::Status SendIntermediateCertificateMetrics(const base::Context&, std::string_view, uint64_t,
                                                  uint64_t, uint64_t) override {
    return {};
  }
  // The empty list makes Talvex::DeletePKCS11InactiveIssuers return early, so that path removes no
  // keys for ORB.
  base::Result<std::vector<PKCS11InactiveIssuer>> GetPKCS11InactiveIssuers(
      const base::Context&) override {
    return std::vector<PKCS11InactiveIssuer>{};
  }
  // Succeeds without doing anything, so the report that Talvex::FetchLocked attaches to a key
  // counts as delivered.
  base::Status RegisterPKCS11IssuerCleanups(const base::Context&,
                                            const std::vector<std::string>&) override {
    return {};
  }

 private:
  // The configuration document held by the credential's Generic value.
  static base::Result<CAIssuerConfiguration> Decode(const connection::Cred& cred) {
    if (cred.friendly_name != "Generic") {
      return Fail("not a Generic credential: %s", cred.friendly_name);
    }
    const connection::CredValue* generic = nullptr;
    // The first value named "Generic" with a non-empty type wins, and later ones are ignored. A
    // value with that name but no type is passed over as if it were absent.
    for (const connection::CredValue& value : cred.values) {
      if (value.name == "Generic" && !value.type.empty()) {
        generic = &value;
        break;
      }
    }
    if (generic == nullptr) return Fail("no Generic value found in the retrieved credential");
    if (generic->value.empty()) {
      return Fail("the Generic value in the retrieved credential was empty");
    }
    base::Result<std::vector<uint8_t>> yaml = base::Base64Decode(generic->value);
    if (!yaml) {
      return Fail("error while base64 decoding the Generic value in the retrieved credential: %s",
                  yaml.error());
    }
    std::string text(yaml->begin(), yaml->end());
    // The decoded bytes and their text copy both hold the document, which can carry the HSM PIN,
    // so each is wiped once it is no longer needed. OPENSSL_cleanse is used because a compiler may
    // drop an ordinary memset on memory that is about to be freed.
    OPENSSL_cleanse(yaml->data(), yaml->size());
    base::Result<CAIssuerConfiguration> document =
        config::remote::DecodeCAIssuerConfigurationYAMLStrict(text);
    // The text has to last until the YAML is decoded; it is wiped before the result is tested, so
    // the error path is covered too.
    base::CleanseString(text);
    if (!document) {
      return Fail("error while YAML decoding the Generic value in the retrieved credential: %w",
                  document.error());
    }
    // The error of the version check goes out as it is, without the prefix that the decoding
    // errors carry.
    if (base::Status s = config::CheckSupportedVersion(document->api_version, document->kind); !s) {
      return std::unexpected(s.error());
    }
    return document;
  }

  const log::Logger log_;
  const Connection connection_;
  const std::string configuration_dn_;
  // Taken shared to read the folder and exclusively to replace it, and not held across a call to
  // ORB.
  std::shared_mutex mu_;
  std::string sub_ca_policy_dn_;  // guarded by mu_
  // A random UUID drawn once per object: all requests of one client carry the same friendly name,
  // and a new client gets a new one.
  const std::string sub_ca_friendly_name_;
};

}  // namespace

Connection NewInlineConnection(const log::Logger& logger,
                               const config::BootstrapConnectionInline& section,
                               std::string user_agent, transport::TalvexClientsOptions options) {
  Connection connection;
  // This connection has nothing to do in the background, so its runnable just waits for the
  // context to end. Returning at once would make the client's Start return at once too.
  connection.runnable = std::make_shared<runtime::FuncRunner>([](const base::Context& ctx) {
    ctx.Wait();
    return base::Status{};
  });
  // The logger, section and options are captured by value, because the function outlives this call
  // and the references passed to it.
  connection.client =
      [logger, section, user_agent = std::move(user_agent), options](
          const base::Context& ctx) -> base::Result<std::shared_ptr<TalvexAuthenticatedClient>> {
    base::Result<transport::TalvexClients> clients =
        transport::NewTalvexClients(user_agent, options);
    if (!clients) return std::unexpected(clients.error());
    base::Result<std::shared_ptr<transport::HttpClient>> vault =
        transport::NewSecretStoreClient(user_agent, options);
    if (!vault) return std::unexpected(vault.error());
    base::Result<connection::ChainSourceBuilder> builder =
        connection::ChainSourceBuilder::New(*vault, *clients);
    if (!builder) return std::unexpected(builder.error());
    std::shared_ptr<connection::SecretSource> source = builder->VMSource(section.access_token);
    base::Result<connection::SecretSourceTalvexConnectionDetails> details =
        connection::BuildFromSecretSource(ctx, *source, section.url, connection::kORBAccessToken,
                                          std::nullopt, std::string(kScope),
                                          std::string(kDefaultClientID));
    if (!details) return std::unexpected(details.error());
    base::Result<std::shared_ptr<TalvexAuthenticatedClient>> client =
        connection::NewClient(ctx, details->details, *clients, logger);
    // Wiped once the client has been made and before the result is returned, on success and
    // failure alike. This relies on the built details having an `orb` part.
    base::CleanseString(details->details.orb->access_token);
    return client;
  };
  return connection;
}

base::Result<Connection> NewReferenceConnection(
    const log::Logger& logger, const config::BootstrapConnectionReference& reference,
    const std::string& kubeconfig, const std::string& connection_namespace, std::string user_agent,
    transport::TalvexClientsOptions options) {
  base::Result<kube::RestConfig> config =
      kube::LoadRestConfig(kubeconfig, kube::Sources::kUsualRules);
  if (!config) return Fail("loading kubeconfig: %s", config.error());
  // Used twice: as the fallback namespace of the impersonated service account, and as the
  // requestor in every Get of the client function.
  base::Result<std::string> requestor =
      kube::RequestorNamespace(kubeconfig, kube::Sources::kUsualRules);
  if (!requestor) return Fail("while detecting requestor namespace: %s", requestor.error());
  // A fresh value replaces any impersonation that the loaded configuration asked for, and just the
  // user name is set. With requestor namespace "apps" and no connection namespace the user is
  // system:serviceaccount:apps:talvex-connection; with connection namespace "certs" it is
  // system:serviceaccount:certs:talvex-connection.
  config->impersonate = kube::Impersonation{};
  config->impersonate.user_name =
      base::Sprintf("system:serviceaccount:%s:talvex-connection",
                    connection_namespace.empty() ? *requestor : connection_namespace);
  connection::ConnectionHandlerOptions handler_options;
  handler_options.user_agent = std::move(user_agent);
  handler_options.field_owner = controller::kAnnotationDomain;
  handler_options.operator_id = "Morwick";
  handler_options.default_client_id = std::string(kDefaultClientID);
  // The configuration is moved away here, so the impersonation has to be set before this line.
  handler_options.config = std::move(*config);
  handler_options.clients = std::move(options);
  handler_options.logger = logger;
  base::Result<std::shared_ptr<connection::ConnectionHandler>> handler =
      connection::NewConnectionHandler(std::move(handler_options));
  if (!handler) return Fail("newconnectionhandler: %s", handler.error());
  Connection out;
  out.runnable = (*handler)->CacheRunnable();
  // The function shares ownership of the handler and so keeps it alive as long as the client. The
  // requestor stays the detected namespace even where `connection_namespace` chose another one for
  // the impersonated user.
  out.client =
      [handler = *handler, requestor = *requestor, reference](
          const base::Context& ctx) -> base::Result<std::shared_ptr<TalvexAuthenticatedClient>> {
    base::Result<connection::ConnectionResult> result =
        handler->Get(ctx, requestor, connection::Scope{std::string(kScope)}, reference.namespace_,
                     reference.name);
    if (!result) return Fail("in connectionhandler.Get: %s", result.error());
    return result->client;
  };
  return out;
}

base::Result<std::shared_ptr<ClientInterface>> NewClient(const log::Logger& logger,
                                                         const config::BootstrapORB& section,
                                                         const std::string& kubeconfig,
                                                         const std::string& connection_namespace,
                                                         transport::TalvexClientsOptions options) {
  const config::BootstrapConnection& connection = section.connection;
  // Inline wins when both kinds of connection are set. Building it cannot return an error, so its
  // problems show up in the first call to ORB.
  if (connection.inline_) {
    return NewClientWithConnection(
        logger, section,
        NewInlineConnection(logger, *connection.inline_, process::Info().UserAgent(), options));
  }
  if (connection.reference) {
    // Loading the kubeconfig and building the handler happen here, so their errors end
    // construction.
    base::Result<Connection> reference =
        NewReferenceConnection(logger, *connection.reference, kubeconfig, connection_namespace,
                               process::Info().UserAgent(), std::move(options));
    if (!reference) return std::unexpected(reference.error());
    return NewClientWithConnection(logger, section, std::move(*reference));
  }
  return Fail("the orb bootstrap needs a connection");
}

// Makes no call to ORB. From the section it copies the two DNs, so the section need not outlive
// the client; the policy folder is just the starting value.
std::shared_ptr<ClientInterface> NewClientWithConnection(const log::Logger& logger,
                                                         const config::BootstrapORB& section,
                                                         Connection connection) {
  return std::make_shared<ORBClient>(logger.WithName("orb"), std::move(connection),
                                     section.configuration_dn, section.sub_ca_policy_dn);
}

}  // namespace morwick::bootstrap::orb
