/*
 * Fills the version record from build-time constants and renders it for people and programs. Info
 * combines the constants with the compiler's own version macro and the platform string. ToJSON,
 * ToYAML and Dump each print the fields of the record they are called on, while UserAgent builds
 * on String.
 */
#include "process/version.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "process/build_info.h"

namespace morwick::process {
namespace {

// The preprocessor picks the architecture, so the result tells what the binary was compiled for,
// not what the host reports.
std::string Platform() {
#if defined(__x86_64__)
  constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* kArch = "arm64";
#else
  constexpr const char* kArch = "unknown";
#endif
  return std::string("linux/") + kArch;
}

}  // namespace

Version Info() {
  return Version{
      .git_version = kBuildGitVersion,
      .git_commit = kBuildGitCommit,
      .git_tree_state = kBuildGitTreeState,
      .toolchain_version = __VERSION__,
      .compiler = "gcc",
      .platform = Platform(),
  };
}

std::string Version::String() const {
  std::string text = kBuildGitVersion;
  // With commit "abc123" and tree state "dirty", "canary" becomes "canary-abc123 (dirty)" and
  // "v1.9.1" becomes "v1.9.1 (dirty)".
  if (text == "canary" && kBuildGitCommit[0] != '\0') text += std::string("-") + kBuildGitCommit;
  if (kBuildGitTreeState[0] != '\0') text += std::string(" (") + kBuildGitTreeState + ")";
  return text;
}

std::string Version::UserAgent() const { return "morwick/" + String(); }

std::string Version::ToJSON() const {
  // The ordered type keeps the keys in the order of insertion; the plain json type would sort
  // them.
  nlohmann::ordered_json j;
  j["gitVersion"] = git_version;
  j["gitCommit"] = git_commit;
  j["gitTreeState"] = git_tree_state;
  j["toolchainVersion"] = toolchain_version;
  j["compiler"] = compiler;
  j["platform"] = platform;
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Version::ToYAML() const {
  YAML::Emitter out;
  out << YAML::BeginMap;
  // The first entry spells out std::pair so that the list's element type can be deduced; the rest
  // convert to it. Pointers avoid copying the strings.
  for (const auto& [key, value] : {std::pair{"gitversion", &git_version},
                                   {"gitcommit", &git_commit},
                                   {"gittreestate", &git_tree_state},
                                   {"toolchainversion", &toolchain_version},
                                   {"compiler", &compiler},
                                   {"platform", &platform}}) {
    out << YAML::Key << key << YAML::Value << *value;
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

std::string Version::Dump() const {
  return base::Sprintf(
      "Version{GitVersion:%q, GitCommit:%q, GitTreeState:%q, ToolchainVersion:%q, "
      "Compiler:%q, Platform:%q}",
      git_version, git_commit, git_tree_state, toolchain_version, compiler, platform);
}

}  // namespace morwick::process
