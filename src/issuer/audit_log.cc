/*
 * Writes an audit record for a certificate that was issued or revoked. SignedCertLogger fixes the
 * instance and host names at setup and hands them to NewLogCert, whose returned function does the
 * work for each certificate. That function decodes the first PEM block, describes the certificate
 * as plain texts, adds the request's details and logs the result. The active log format picks the
 * shape: Flatten gives dotted keys for text, and ToJSON gives nested objects for other formats.
 * Both shapes come from the same AuditLogData, so a new field has to be added to both.
 */
#include "issuer/audit_log.h"

#include <openssl/x509.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <tuple>

#include "base/env_template.h"
#include "base/error.h"
#include "issuer/cert_text.h"
#include "log/global.h"
#include "pki/pem.h"

namespace morwick::issuer::auditlog {
namespace {

using Json = nlohmann::ordered_json;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Returns null both for bytes that do not parse and for a certificate followed by extra bytes.
// d2i_X509 moves `p` just past what it consumed, so comparing it with the end of the input finds
// leftovers.
X509Ptr ParseDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  return cert;
}

// Copies everything into strings, so the result does not depend on the lifetime of `cert`, which
// must not be null. `pem` stays empty here; the caller fills it when raw data is wanted.
Certificate DescribeCertificate(const X509* cert) {
  Certificate out;
  out.subject = {CommonName(X509_get_subject_name(cert)),
                 DistinguishedName(X509_get_subject_name(cert))};
  out.validity = {Rfc3339(X509_get0_notBefore(cert)), Rfc3339(X509_get0_notAfter(cert))};
  out.issuer = {CommonName(X509_get_issuer_name(cert)),
                DistinguishedName(X509_get_issuer_name(cert))};
  CertAltNames names = AltNamesOf(cert);
  out.alt_names = {std::move(names.dns_names), std::move(names.ip_addresses),
                   std::move(names.email_addresses), std::move(names.uris)};
  out.signature_algorithm = SignatureAlgorithmName(cert);
  out.key_type = KeyTypeName(cert);
  out.serial_number = SerialNumberText(cert);
  out.fingerprint = Fingerprint(cert);
  return out;
}

// Plain texts: "[]" when empty; otherwise line feeds become "\n" and then ";" becomes "\;".
std::string FlatText(std::string_view value) {
  if (value.empty()) return "[]";
  std::string out;
  out.reserve(value.size());
  // One pass gives the same result as two replacements, because neither replacement text contains
  // the other's character. For example, "a;b" becomes "a\;b".
  for (char c : value) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == ';') {
      out += "\\;";
    } else {
      out += c;
    }
  }
  return out;
}

// Lists: ";" inside elements becomes "\;", elements joined by ";"; "[]" when empty.
std::string FlatList(const std::vector<std::string>& values) {
  if (values.empty()) return "[]";
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    // Only separators are written without a backslash: the elements "a;b" and "c" become "a\;b;c",
    // which still reads as two elements.
    if (i > 0) out += ';';
    for (char c : values[i]) {
      if (c == ';') out += '\\';
      out += c;
    }
  }
  return out;
}

// Converts recursively and appends members in iteration order, so the key order set by ToJSON
// carries over into the log value.
log::Value ToLogValue(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      log::ValueMap map;
      for (const auto& [key, value] : j.items()) map.emplace_back(key, ToLogValue(value));
      return log::Value{std::move(map)};
    }
    case Json::value_t::array: {
      log::ValueList list;
      for (const Json& item : j) list.push_back(ToLogValue(item));
      return log::Value{std::move(list)};
    }
    case Json::value_t::string:
      return log::Value{j.get<std::string>()};
    default:
      return log::Value{j.dump()};  // the record holds only objects, lists and texts
  }
}

// Info takes alternating keys and values as separate arguments, so the index sequence spreads the
// array at compile time: 22 pairs become 44 arguments. std::tie passes references instead of
// copies, so `flat` must stay alive during the call.
template <size_t... I>
void LogFlat(const log::Logger& logger, const char* message, const FlatRecord& flat,
             std::index_sequence<I...>) {
  std::apply([&](const auto&... kv) { logger.Info(message, kv...); },
             std::tuple_cat(std::tie(flat[I].first, flat[I].second)...));
}

}  // namespace

// nlohmann reads a braced list of pairs that start with a text as an object. The doubled braces
// around a single member, as in "requester", are therefore needed; with one pair fewer the value
// would become an array of two texts.
Json ToJSON(const AuditLogData& r) {
  const auto& c = r.certificate;
  Json certificate = {
      {"subject", {{"commonName", c.subject.common_name}, {"dn", c.subject.dn}}},
      {"validity", {{"from", c.validity.from}, {"to", c.validity.to}}},
      {"issuer", {{"commonName", c.issuer.common_name}, {"dn", c.issuer.dn}}},
      {"altNames",
       {{"dnsNames", Json(c.alt_names.dns_names)},
        {"ipAddresses", Json(c.alt_names.ip_addresses)},
        {"emailAddresses", Json(c.alt_names.email_addresses)},
        {"uris", Json(c.alt_names.uris)}}},
      {"signatureAlgorithm", c.signature_algorithm},
      {"keyType", c.key_type},
      {"serialNumber", c.serial_number},
      {"fingerprint", c.fingerprint},
  };
  // Added after the other members, and ordered_json keeps insertion order, so "pem" comes last
  // within the certificate.
  if (!c.pem.empty()) certificate["pem"] = c.pem;
  return Json{
      {"instanceInfo",
       {{"instanceName", r.instance_info.instance_name}, {"hostname", r.instance_info.hostname}}},
      {"certificate", std::move(certificate)},
      {"request",
       {{"requester", {{"identity", r.request.identity}}},
        {"authentication", {{"type", r.request.authentication_type.value}}},
        {"policyName", r.request.policy_name},
        {"interface", r.request.interface.value},
        {"operation", r.request.operation.value}}},
  };
}

// The size 22 is part of the type. Extra entries fail to compile, but missing ones leave empty
// pairs at the end, so change the size in the header together with this list. Operation, interface
// and authentication type skip FlatText, so an empty one stays empty instead of becoming "[]".
// Without raw data the pem key is still present, with the value "[]".
FlatRecord Flatten(const AuditLogData& r) {
  const auto& c = r.certificate;
  return FlatRecord{{
      {"data.instanceInfo.instanceName", FlatText(r.instance_info.instance_name)},
      {"data.instanceInfo.hostname", FlatText(r.instance_info.hostname)},
      {"data.certificate.subject.commonName", FlatText(c.subject.common_name)},
      {"data.certificate.subject.dn", FlatText(c.subject.dn)},
      {"data.certificate.validity.from", FlatText(c.validity.from)},
      {"data.certificate.validity.to", FlatText(c.validity.to)},
      {"data.certificate.issuer.commonName", FlatText(c.issuer.common_name)},
      {"data.certificate.issuer.dn", FlatText(c.issuer.dn)},
      {"data.certificate.signatureAlgorithm", FlatText(c.signature_algorithm)},
      {"data.certificate.keyType", FlatText(c.key_type)},
      {"data.certificate.serialNumber", FlatText(c.serial_number)},
      {"data.certificate.fingerprint", FlatText(c.fingerprint)},
      {"data.certificate.pem", FlatText(c.pem)},
      {"data.request.requester.identity", FlatText(r.request.identity)},
      {"data.request.authentication.type", r.request.authentication_type.value},
      {"data.request.policyName", FlatText(r.request.policy_name)},
      {"data.request.interface", r.request.interface.value},
      {"data.request.operation", r.request.operation.value},
      {"data.certificate.altNames.dnsNames", FlatList(c.alt_names.dns_names)},
      {"data.certificate.altNames.ipAddresses", FlatList(c.alt_names.ip_addresses)},
      {"data.certificate.altNames.emailAddresses", FlatList(c.alt_names.email_addresses)},
      {"data.certificate.altNames.uris", FlatList(c.alt_names.uris)},
  }};
}

// The names are captured by value, so the returned function does not depend on the caller's
// strings. It only reads its captures and builds each record in locals.
LogCert NewLogCert(std::string instance_name, std::string hostname, bool include_raw_data) {
  return [instance_name = std::move(instance_name), hostname = std::move(hostname),
          include_raw_data](const log::Logger& logger, const Data& data) {
    // Only the first block is examined. That is the issued certificate, because `chain_pem` puts
    // it first; the rest of the chain is not described.
    std::optional<pki::PemBlock> block = pki::DecodePem(data.chain_pem);
    if (!block || block->type != "CERTIFICATE") {
      logger.Error(nullptr, "signed certificate but couldn't find a CERTIFICATE block in the PEM",
                   "cert_pem", data.chain_pem, "hostname", hostname);
      return;
    }
    X509Ptr cert = ParseDer(
        std::string_view(reinterpret_cast<const char*>(block->bytes.data()), block->bytes.size()));
    if (!cert) {
      logger.Error(nullptr, "signed certificate but couldn't parse PEM block", "cert_pem",
                   data.chain_pem, "hostname", hostname);
      return;
    }
    AuditLogData record;
    record.instance_info = {instance_name, hostname};
    record.certificate = DescribeCertificate(cert.get());
    // Encoded again from the decoded block, so it holds this one certificate and not the whole
    // chain.
    if (include_raw_data) record.certificate.pem = pki::EncodePem("CERTIFICATE", block->bytes);
    // The values follow the member order of Request, which differs from that of Data. Identity and
    // policy are both plain strings, so swapping them would still compile; the other three have
    // types of their own.
    record.request = {data.req_identity, data.req_auth_type, data.req_policy, data.req_interface,
                      data.req_operation};

    const char* message =
        data.req_operation.value == kOpRevoke.value ? "certificate revoked" : "certificate issued";
    // Read for each record and not captured at setup. An empty format counts as text.
    const std::string format = log::ActiveFormat();
    if (format.empty() || format == "text") {
      const FlatRecord flat = Flatten(record);
      LogFlat(logger, message, flat, std::make_index_sequence<std::tuple_size_v<FlatRecord>>());
    } else {
      // The record sits under the single key "data", so nested paths match the flat keys, such as
      // data.certificate.subject.dn.
      logger.Info(message, "data", ToLogValue(ToJSON(record)));
    }
  };
}

LogCert SignedCertLogger(const log::Logger& setup_logger, bool include_raw_data,
                         std::string_view instance_name) {
  std::string hostname;
  // The buffer is zeroed and gethostname gets one byte less than its size, so the text stays
  // terminated even if the call fills all it was given.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) == 0) {
    hostname = buf;
  } else {
    setup_logger.Error(
        base::Error(std::string("gethostname failed")),
        "failed to get hostname for logging detailed certificate information, using 'unknown' "
        "instead");
    hostname = "unknown";
  }
  // Placeholders are expanded once here, so later changes to the environment do not alter the
  // instance name in the records.
  return NewLogCert(base::ExpandEnvPlaceholders(instance_name), std::move(hostname),
                    include_raw_data);
}

}  // namespace morwick::issuer::auditlog
