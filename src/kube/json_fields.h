// Reading typed fields of Kubernetes objects, which are outside input: every
// field is checked for its type, and a wrong type is an error naming the field.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace morwick::kube {

// Each reader takes the enclosing object, the member name and the dotted path of
// the enclosing object for error texts ("spec.request: expected a string").
// An absent or null member gives the empty value.
base::Result<std::string> ReadText(const nlohmann::json& object, const char* key,
                                   const std::string& path);
base::Result<bool> ReadBool(const nlohmann::json& object, const char* key, const std::string& path);
base::Result<int64_t> ReadInt(const nlohmann::json& object, const char* key,
                              const std::string& path);
base::Result<std::vector<std::string>> ReadTextList(const nlohmann::json& object, const char* key,
                                                    const std::string& path);
base::Result<std::map<std::string, std::string>> ReadTextMap(const nlohmann::json& object,
                                                             const char* key,
                                                             const std::string& path);
// A base64 text decoded to bytes (how the API carries []byte fields).
base::Result<std::string> ReadBytes(const nlohmann::json& object, const char* key,
                                    const std::string& path);
// The member as an object: a null JSON value when absent; an error when not an object.
base::Result<nlohmann::json> ReadObject(const nlohmann::json& object, const char* key,
                                        const std::string& path);

// The API's time texts: "2006-01-02T15:04:05Z" and, for Leases, with microseconds.
std::string FormatTime(base::TimePoint t);
std::string FormatMicroTime(base::TimePoint t);

}  // namespace morwick::kube
