// Building a RestConfig from a kubeconfig file or from the environment of a pod.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kube/rest_config.h"

namespace morwick::kube {

// Where the in-cluster configuration comes from; tests substitute all three.
struct InClusterEnvironment {
  // Returns the value of an environment variable, empty when unset.
  std::function<std::string(std::string_view name)> getenv;
  std::string token_file;      // the service-account token
  std::string ca_file;         // the cluster's CA bundle
  std::string namespace_file;  // the pod's namespace

  // The process environment and the standard service-account mount.
  static InClusterEnvironment Process();
};

// The configuration of the current context of the kubeconfig file at `path`:
// its cluster's server, CA (data or file), TLS server name and insecure flag;
// its user's client certificate and key (data or files), bearer token (inline
// or from a token file), basic credentials and impersonation settings. Relative
// file paths are resolved against the kubeconfig's directory. Credential
// plugins (exec, auth-provider) are refused: they would run or call code named
// by the file.
base::Result<RestConfig> LoadKubeconfig(std::string_view path);

// The configuration of a pod's service account: KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT, the token file and the CA file.
base::Result<RestConfig> InClusterConfig(const InClusterEnvironment& env);

// LoadKubeconfig(kubeconfig_path) when the path is not empty, otherwise
// InClusterConfig(env). No other source is consulted.
base::Result<RestConfig> LoadRestConfig(
    std::string_view kubeconfig_path,
    const InClusterEnvironment& env = InClusterEnvironment::Process());

// The namespace this process acts in: with a kubeconfig path, the namespace of
// its current context ("default" when the context names none); without one,
// POD_NAMESPACE, else the pod's namespace file, else "default".
base::Result<std::string> RequestorNamespace(
    std::string_view kubeconfig_path,
    const InClusterEnvironment& env = InClusterEnvironment::Process());

}  // namespace morwick::kube
