// The issuance audit log: one record per certificate issued to a client, and one per
// certificate revoked (over ACME).
#pragma once

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/logger.h"

namespace morwick::issuer::auditlog {

// Texts of their own types: the text form writes them without escaping.
struct Op {
  std::string value;
};
struct ReqInterface {
  std::string value;
};
struct ReqAuthType {
  std::string value;
};

inline const Op kOpSignCSR{"SIGN_CSR"};
inline const Op kOpSignPublicKey{"SIGN_PUBLIC_KEY"};
inline const Op kOpGenerateAndSign{"GENERATE_AND_SIGN"};
// A revocation: the record's message is "certificate revoked" instead of
// "certificate issued", its certificate the revoked one.
inline const Op kOpRevoke{"REVOKE"};

// What the issuer knows about one issuance.
struct Data {
  std::string req_identity;
  std::string req_policy;
  Op req_operation;
  ReqInterface req_interface;
  ReqAuthType req_auth_type;
  std::string chain_pem;  // the issued certificate first
};

// The audit function: writes the record of `data` through `logger`. The
// function that does nothing is used when auditing is off.
// Thread safety: implementations may be called concurrently.
using LogCert = std::function<void(const log::Logger& logger, const Data& data)>;

// The record as written, with its nested objects.
struct InstanceInfo {
  std::string instance_name;
  std::string hostname;
};
// A subject or issuer name.
struct Name {
  std::string common_name;
  std::string dn;
};
using Subject = Name;
using Issuer = Name;
struct Validity {
  std::string from;
  std::string to;
};
struct AltNames {
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> email_addresses;
  std::vector<std::string> uris;
};
struct Certificate {
  Subject subject;
  Validity validity;
  Issuer issuer;
  AltNames alt_names;
  std::string signature_algorithm;
  std::string key_type;
  std::string serial_number;
  std::string fingerprint;
  std::string pem;  // only with raw data included
};
struct Request {
  std::string identity;
  ReqAuthType authentication_type;
  std::string policy_name;
  ReqInterface interface;
  Op operation;
};
struct AuditLogData {
  InstanceInfo instance_info;
  Certificate certificate;
  Request request;
};

// The nested JSON object (the "pem" key only when PEM is not empty).
nlohmann::ordered_json ToJSON(const AuditLogData& record);

// The 22 key/value pairs of the text log format, in their fixed order.
using FlatRecord = std::array<std::pair<std::string_view, std::string>, 22>;
FlatRecord Flatten(const AuditLogData& record);

// The audit function for a fixed instance name and host name.
LogCert NewLogCert(std::string instance_name, std::string hostname, bool include_raw_data);

// The audit function of the agent: expands "{NAME}" environment placeholders of
// `instance_name` and reads the host name ("unknown", with an error logged
// through `setup_logger`, when it cannot be read).
LogCert SignedCertLogger(const log::Logger& setup_logger, bool include_raw_data,
                         std::string_view instance_name);

}  // namespace morwick::issuer::auditlog
