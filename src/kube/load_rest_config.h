// Building a RestConfig from a kubeconfig file or from the environment of a pod.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// Where a configuration comes from when no kubeconfig path is given.
enum class Sources {
  // The in-cluster configuration only (the controllers).
  kPathOrInCluster,
  // The usual rules of Kubernetes clients: DefaultKubeconfigFiles, else in-cluster.
  kUsualRules,
};

// The kubeconfig files of the usual rules: the existing files among the entries of
// KUBECONFIG (paths separated by ':'), else $HOME/.kube/config when it exists. Empty
// when neither names a file.
std::vector<std::string> DefaultKubeconfigFiles(const InClusterEnvironment& env);

// LoadKubeconfig(kubeconfig_path) when the path is not empty. Otherwise, by `sources`,
// the merge of DefaultKubeconfigFiles(env) (for each cluster, user and context name and
// for current-context, the first file that sets it wins; relative file names resolve
// against the directory of the file that holds them), or InClusterConfig(env).
base::Result<RestConfig> LoadRestConfig(
    std::string_view kubeconfig_path, Sources sources = Sources::kPathOrInCluster,
    const InClusterEnvironment& env = InClusterEnvironment::Process());

// The namespace this process acts in: with kubeconfig files (the path, or the usual
// rules' files as LoadRestConfig chooses them), the namespace of their current context
// ("default" when the context names none); without, POD_NAMESPACE, else the pod's
// namespace file, else "default".
base::Result<std::string> RequestorNamespace(
    std::string_view kubeconfig_path, Sources sources = Sources::kPathOrInCluster,
    const InClusterEnvironment& env = InClusterEnvironment::Process());

}  // namespace morwick::kube
