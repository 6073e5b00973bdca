// Inspection of the files a configuration names. Files are only read and
// parsed, never created. Internal to the validation.
#pragma once

#include <optional>
#include <string>

namespace morwick::config {

// True when nothing exists at `path` (any other inspection result, including
// an error other than "no such file", counts as existing).
bool PathMissing(const std::string& path);

// The error text of reading `path` as PEM certificates; nullopt when it parses.
std::optional<std::string> CertificateFileError(const std::string& path);

// The error text of reading `path` as a PEM private key; nullopt when it parses.
std::optional<std::string> PrivateKeyFileError(const std::string& path);

// The error text of reading `path`; nullopt when it can be read.
std::optional<std::string> ReadFileError(const std::string& path);

// The system error of inspecting `path` ("stat <path>: <reason>"); nullopt when it exists.
std::optional<std::string> StatError(const std::string& path);

}  // namespace morwick::config
