// The version record of this build.
#pragma once

#include <string>

namespace morwick::process {

struct Version {
  std::string git_version;        // the application version, for example "v1.9.1"
  std::string git_commit;         // the source commit id
  std::string git_tree_state;     // "dirty" for a modified source tree; empty when clean
  std::string toolchain_version;  // the compiler's version
  std::string compiler;           // the compiler's name
  std::string platform;           // operating system and processor, for example "linux/amd64"

  // The application version; "canary" with a commit id becomes "canary-<commit>", and
  // a non-empty tree state is appended as " (<state>)". Reads the build-time values,
  // not this record's fields.
  std::string String() const;
  // "morwick/" followed by String(); sent by the control-plane clients.
  std::string UserAgent() const;

  // JSON with the keys gitVersion, gitCommit, gitTreeState, toolchainVersion, compiler
  // and platform, indented by two spaces, without a final line break.
  std::string ToJSON() const;
  // YAML with the keys gitversion, gitcommit, gittreestate, toolchainversion, compiler
  // and platform, ending with a line break.
  std::string ToYAML() const;
  // One line naming the record's type and each field with its quoted value.
  std::string Dump() const;
};

// The version record filled from the build-time values.
Version Info();

}  // namespace morwick::process
