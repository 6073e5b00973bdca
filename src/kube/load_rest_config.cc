/*
 * Builds the connection settings for a Kubernetes API server, either from kubeconfig files or from
 * the environment and service account files of a pod. LoadRestConfig and RequestorNamespace both
 * ask FilesFor which files apply, and an empty answer selects the in-cluster path. Files are
 * loaded one by one, their relative file names resolved against their own directory, and merged
 * into one YAML tree in which earlier files win. The current context of that tree then selects the
 * cluster and user records, which FromCluster and FromUser turn into a RestConfig. Errors travel
 * as Result values, and yaml-cpp exceptions are converted to them in LoadMerged and FromMerged.
 */
#include "kube/load_rest_config.h"

#include <openssl/crypto.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"

namespace morwick::kube {
namespace {

using base::Fail;
using base::Result;

// Limits handed to base::ReadFile: 4 << 20 is 4 MiB for a kubeconfig, 1 << 20 is 1 MiB for a
// token, certificate, key or namespace file.
constexpr size_t kMaxKubeconfigSize = 4 << 20;
constexpr size_t kMaxCredentialFileSize = 1 << 20;

// Drops leading and trailing white space (token files often end with a line break).
// Works in place so that no copy of a secret is left behind.
std::string TrimSpace(std::string s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t end = s.size();
  while (end > 0 && space(s[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && space(s[begin])) ++begin;
  // The tail goes first, because erasing the front would shift `end`. For " ab\n", end is 3 and
  // begin is 1, leaving "ab"; text of white space alone gives end 0 and an empty result.
  s.erase(end);
  s.erase(0, begin);
  return s;
}

// A text member of a mapping; empty when absent or null.
Result<std::string> Text(const YAML::Node& map, const char* key) {
  const YAML::Node v = map[key];
  // The test for a missing node has to come first, since yaml-cpp throws when the type of an
  // invalid node is asked for. The same order is kept in the other readers.
  if (!v || v.IsNull()) return std::string();
  if (!v.IsScalar()) return Fail("%s must be a string", key);
  // The scalar's text is taken as written, so an unquoted 123 is accepted and read as "123".
  return v.Scalar();
}

Result<bool> Bool(const YAML::Node& map, const char* key) {
  const YAML::Node v = map[key];
  if (!v || v.IsNull()) return false;
  // Just the spellings "true" and "false" count. Other YAML forms such as "yes" or "True" are
  // errors, so a mistyped TLS setting is reported instead of being read as false.
  if (v.IsScalar() && (v.Scalar() == "true" || v.Scalar() == "false")) return v.Scalar() == "true";
  return Fail("%s must be a boolean", key);
}

Result<std::vector<std::string>> TextList(const YAML::Node& map, const char* key) {
  const YAML::Node v = map[key];
  std::vector<std::string> out;
  if (!v || v.IsNull()) return out;
  if (!v.IsSequence()) return Fail("%s must be a list of strings", key);
  for (const YAML::Node& item : v) {
    // One item that is not a scalar, a null included, fails the whole list.
    if (!item.IsScalar()) return Fail("%s must be a list of strings", key);
    out.push_back(item.Scalar());
  }
  return out;
}

// The "name" entry of the named list `list_key` (clusters, users, contexts),
// returning its inner record under `item_key`.
Result<YAML::Node> FindNamed(const YAML::Node& root, const char* list_key, const char* item_key,
                             const std::string& name) {
  const YAML::Node list = root[list_key];
  if (list && list.IsSequence()) {
    for (const YAML::Node& entry : list) {
      if (!entry.IsMap()) continue;
      const YAML::Node n = entry["name"];
      // The first entry with the name wins when a list holds duplicates.
      if (n && n.IsScalar() && n.Scalar() == name) {
        const YAML::Node inner = entry[item_key];
        if (inner && inner.IsMap()) return inner;
        // A named entry without a usable inner record counts as found but empty, so the callers
        // see its members as absent. A user entry like this gives no credentials, whereas a
        // cluster entry fails later for want of a server.
        return YAML::Node(YAML::NodeType::Map);
      }
    }
  }
  return Fail("%s %q not found", item_key, name);
}

// An empty name stays empty, because joining it to `dir` would turn "not set" into the directory
// itself. The path is tidied as text, without looking at the disk: "../pki/ca.crt" against
// "/etc/kube" gives "/etc/pki/ca.crt".
std::string Resolve(const std::filesystem::path& dir, const std::string& path) {
  if (path.empty() || std::filesystem::path(path).is_absolute()) return path;
  return (dir / path).lexically_normal().string();
}

// The PEM text from "<key>-data" (base64) or else from the file named by <key> (made
// absolute by ResolveFileMembers).
Result<std::string> DataOrFile(const YAML::Node& map, const std::string& key) {
  Result<std::string> data = Text(map, (key + "-data").c_str());
  if (!data) return std::unexpected(data.error());
  // Inline data wins, and the file is then not opened, even if it is named too. When neither is
  // set the result is empty, not an error, and the caller decides whether that is allowed.
  if (!data->empty()) {
    Result<std::vector<uint8_t>> decoded = base::Base64Decode(*data);
    if (!decoded) return Fail("invalid %s-data: %s", key, decoded.error());
    std::string out(decoded->begin(), decoded->end());
    // Wipes the decoded buffer, which may hold a private key, before it is freed. A plain memset
    // at this point could be dropped by the compiler as a dead store.
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return out;
  }
  Result<std::string> file = Text(map, key.c_str());
  if (!file) return std::unexpected(file.error());
  if (file->empty()) return std::string();
  Result<std::string> content = base::ReadFile(*file, kMaxCredentialFileSize);
  if (!content) return Fail("unable to read %s: %s", key, content.error());
  return content;
}

// Takes the config by value and returns it filled in, so that FromUser can add the credentials to
// the same object. The server is the one member that must be present.
Result<RestConfig> FromCluster(const YAML::Node& cluster, RestConfig config) {
  Result<std::string> server = Text(cluster, "server");
  if (!server) return std::unexpected(server.error());
  if (server->empty()) return Fail("no server found");
  config.host = *server;
  Result<bool> insecure = Bool(cluster, "insecure-skip-tls-verify");
  if (!insecure) return std::unexpected(insecure.error());
  config.insecure = *insecure;
  Result<std::string> name = Text(cluster, "tls-server-name");
  if (!name) return std::unexpected(name.error());
  config.tls_server_name = *name;
  Result<std::string> ca = DataOrFile(cluster, "certificate-authority");
  if (!ca) return std::unexpected(ca.error());
  // With verification off the CA would have no effect, so the contradiction is refused rather than
  // settled silently.
  if (config.insecure && !ca->empty()) {
    return Fail("specifying a root certificates file with the insecure flag is not allowed");
  }
  config.ca_data = std::move(*ca);
  return config;
}

Result<RestConfig> FromUser(const YAML::Node& user, RestConfig config) {
  // Refused instead of ignored: otherwise the config would lack the credentials that the user
  // entry asks for, and the cause would show up later as a rejected request.
  if (user["exec"] && !user["exec"].IsNull()) {
    return Fail("exec credential plugins are not supported");
  }
  if (user["auth-provider"] && !user["auth-provider"].IsNull()) {
    return Fail("auth-provider credential plugins are not supported");
  }
  Result<std::string> cert = DataOrFile(user, "client-certificate");
  if (!cert) return std::unexpected(cert.error());
  Result<std::string> key = DataOrFile(user, "client-key");
  if (!key) return std::unexpected(key.error());
  // True when exactly one of the two is empty. Both empty means no client certificate, which is
  // allowed.
  if (cert->empty() != key->empty()) {
    return Fail("client certificate and client key must be given together");
  }
  config.cert_data = std::move(*cert);
  config.key_data = std::move(*key);

  Result<std::string> token = Text(user, "token");
  if (!token) return std::unexpected(token.error());
  Result<std::string> token_file = Text(user, "tokenFile");
  if (!token_file) return std::unexpected(token_file.error());
  config.bearer_token = std::move(*token);
  // An inline token takes precedence over the content of the file, and the file is then not read
  // here. Its name is recorded in both cases, so the config can carry a token and a file name
  // together.
  if (!token_file->empty()) {
    config.bearer_token_file = *token_file;
    if (config.bearer_token.empty()) {
      Result<std::string> read = base::ReadFile(config.bearer_token_file, kMaxCredentialFileSize);
      if (!read) return Fail("unable to read tokenFile: %s", read.error());
      // Without the trim, a line break at the end of the file would become part of the token.
      config.bearer_token = TrimSpace(std::move(*read));
    }
  }
  Result<std::string> username = Text(user, "username");
  Result<std::string> password = Text(user, "password");
  if (!username) return std::unexpected(username.error());
  if (!password) return std::unexpected(password.error());
  config.username = std::move(*username);
  config.password = std::move(*password);

  Result<std::string> as = Text(user, "as");
  Result<std::string> as_uid = Text(user, "as-uid");
  Result<std::vector<std::string>> as_groups = TextList(user, "as-groups");
  if (!as) return std::unexpected(as.error());
  if (!as_uid) return std::unexpected(as_uid.error());
  if (!as_groups) return std::unexpected(as_groups.error());
  config.impersonate.user_name = *as;
  config.impersonate.uid = *as_uid;
  config.impersonate.groups = *as_groups;
  // Each key of this mapping has its own list of strings, so TextList is used with the mapping as
  // parent: {scopes: [a, b]} becomes extra["scopes"] = {a, b}. A null value gives an empty list,
  // and a single text instead of a list is an error.
  const YAML::Node extra = user["as-user-extra"];
  if (extra && extra.IsMap()) {
    for (const auto& entry : extra) {
      Result<std::vector<std::string>> values = TextList(extra, entry.first.Scalar().c_str());
      if (!values) return Fail("as-user-extra: %s", values.error());
      config.impersonate.extra[entry.first.Scalar()] = *values;
    }
  } else if (extra && !extra.IsNull()) {
    return Fail("as-user-extra must be a mapping");
  }
  return config;
}

// The record of the current context.
Result<YAML::Node> CurrentContext(const YAML::Node& root) {
  // Also guards the lookups that follow, since yaml-cpp throws when a scalar is indexed by key.
  if (!root.IsMap()) return Fail("not a kubeconfig document");
  Result<std::string> current = Text(root, "current-context");
  if (!current) return std::unexpected(current.error());
  if (current->empty()) return Fail("no current-context is set");
  return FindNamed(root, "contexts", "context", *current);
}

// Follows the names from the current context to its cluster and user. The cluster is needed; the
// user may be left out, but one that is named and not found is an error.
Result<RestConfig> ParseKubeconfig(const YAML::Node& root) {
  Result<YAML::Node> context = CurrentContext(root);
  if (!context) return std::unexpected(context.error());
  Result<std::string> cluster_name = Text(*context, "cluster");
  Result<std::string> user_name = Text(*context, "user");
  if (!cluster_name) return std::unexpected(cluster_name.error());
  if (!user_name) return std::unexpected(user_name.error());

  Result<YAML::Node> cluster = FindNamed(root, "clusters", "cluster", *cluster_name);
  if (!cluster) return std::unexpected(cluster.error());
  Result<RestConfig> config = FromCluster(*cluster, RestConfig());
  if (!config) return Fail("cluster %q: %s", *cluster_name, config.error());
  // A context without a user gives a config with no credentials.
  if (user_name->empty()) return config;
  Result<YAML::Node> user = FindNamed(root, "users", "user", *user_name);
  if (!user) return std::unexpected(user.error());
  config = FromUser(*user, std::move(*config));
  if (!config) return Fail("user %q: %s", *user_name, config.error());
  return config;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// The members of clusters and users that name files.
constexpr const char* kFileMembers[] = {"certificate-authority", "client-certificate", "client-key",
                                        "tokenFile"};

// Makes the file names in the clusters and users of `root` absolute against `dir`, so
// that documents from several directories can be merged.
void ResolveFileMembers(YAML::Node& root, const std::filesystem::path& dir) {
  // Has to run on each document before MergeInto, because the merged tree no longer tells which
  // file an entry came from.
  for (const auto& [list_key, item_key] : {std::pair{"clusters", "cluster"}, {"users", "user"}}) {
    YAML::Node list = root[list_key];
    if (!list || !list.IsSequence()) continue;
    for (YAML::Node entry : list) {
      if (!entry.IsMap()) continue;
      YAML::Node item = entry[item_key];
      if (!item || !item.IsMap()) continue;
      for (const char* member : kFileMembers) {
        YAML::Node value = item[member];
        // YAML::Node is a handle that shares its data, so assigning to this local variable changes
        // the tree under `root`. The copies made by the loops above work for the same reason.
        if (value && value.IsScalar()) value = Resolve(dir, value.Scalar());
      }
    }
  }
}

// The name of a named-list entry; empty when it has none.
std::string EntryName(const YAML::Node& entry) {
  if (!entry.IsMap()) return "";
  const YAML::Node n = entry["name"];
  return n && n.IsScalar() ? n.Scalar() : "";
}

// Adds what `next` sets and `merged` does not: current-context, and entries of the
// named lists whose names `merged` does not have yet. The first file to set a value
// wins.
void MergeInto(YAML::Node& merged, const YAML::Node& next) {
  if (!next.IsMap()) return;
  const YAML::Node current = merged["current-context"];
  // An empty or null current-context counts as not set, so a later file can still supply it.
  if ((!current || current.IsNull() || (current.IsScalar() && current.Scalar().empty())) &&
      next["current-context"]) {
    merged["current-context"] = next["current-context"];
  }
  for (const char* list_key : {"clusters", "users", "contexts"}) {
    const YAML::Node add = next[list_key];
    if (!add || !add.IsSequence()) continue;
    // The list must exist in the tree before entries are appended, or they would have nowhere to
    // go. A value of another kind is replaced by an empty list.
    if (!merged[list_key] || !merged[list_key].IsSequence()) {
      merged[list_key] = YAML::Node(YAML::NodeType::Sequence);
    }
    YAML::Node list = merged[list_key];
    std::set<std::string> names;
    for (const YAML::Node& entry : list) names.insert(EntryName(entry));
    for (const YAML::Node& entry : add) {
      // The insert reports false for a name already taken, whether by an earlier file or earlier
      // in this one. Entries are kept or dropped whole, never combined: {dev} merged with {dev,
      // prod} keeps the first file's dev and adds prod. Entries without a name share the empty
      // name, so at most one of them is added.
      if (names.insert(EntryName(entry)).second) list.push_back(entry);
    }
  }
}

// Loads the kubeconfig files in `paths` and merges them, in order.
Result<YAML::Node> LoadMerged(const std::vector<std::string>& paths) {
  YAML::Node merged(YAML::NodeType::Map);
  for (const std::string& path : paths) {
    Result<std::string> text = base::ReadFile(path, kMaxKubeconfigSize);
    // One unreadable file fails the whole load; DefaultKubeconfigFiles has already left out paths
    // that are not regular files, but a path given by the caller arrives here unchecked.
    if (!text) return std::unexpected(text.error());
    try {
      YAML::Node root = YAML::Load(*text);
      // An empty file parses to null and adds nothing. If no file has content, the merged map is
      // empty and CurrentContext reports that no current-context is set.
      if (root.IsNull()) continue;
      if (!root.IsMap()) return Fail("invalid kubeconfig %q: not a kubeconfig document", path);
      ResolveFileMembers(root, std::filesystem::path(path).parent_path());
      MergeInto(merged, root);
    } catch (const YAML::Exception& e) {
      return Fail("invalid kubeconfig %q: %s", path, e.what());
    }
  }
  return merged;
}

// How the files are named in messages: the path, or the list of paths.
std::string Describe(const std::vector<std::string>& paths) {
  if (paths.size() == 1) return paths[0];
  std::string joined;
  // Joins with ":" as in KUBECONFIG, so two files appear as "a:b".
  for (const std::string& p : paths) joined += (joined.empty() ? "" : ":") + p;
  return joined;
}

// Runs `read` on the merge of the kubeconfig files in `paths`; its errors, and
// yaml-cpp's, name the files.
template <class T>
Result<T> FromMerged(const std::vector<std::string>& paths,
                     const std::function<Result<T>(const YAML::Node&)>& read) {
  Result<YAML::Node> root = LoadMerged(paths);
  // Passed on unchanged, because LoadMerged's own parse errors already name the single file at
  // fault, which is more exact than the whole list.
  if (!root) return std::unexpected(root.error());
  // Needed although the files have parsed: `read` looks members up in the tree, and yaml-cpp
  // throws when a node has an unexpected kind.
  try {
    Result<T> value = read(*root);
    if (!value) return Fail("invalid kubeconfig %q: %s", Describe(paths), value.error());
    return value;
  } catch (const YAML::Exception& e) {
    return Fail("invalid kubeconfig %q: %s", Describe(paths), e.what());
  }
}

Result<RestConfig> LoadKubeconfigFiles(const std::vector<std::string>& paths) {
  return FromMerged<RestConfig>(paths, ParseKubeconfig);
}

// Reads just the current context, so it works even when the cluster or user named there is
// missing. The result is empty when the context sets no namespace.
Result<std::string> KubeconfigNamespace(const std::vector<std::string>& paths) {
  return FromMerged<std::string>(paths, [](const YAML::Node& root) -> Result<std::string> {
    Result<YAML::Node> context = CurrentContext(root);
    if (!context) return std::unexpected(context.error());
    return Text(*context, "namespace");
  });
}

// The files that `path` and the usual rules name; empty means in-cluster.
std::vector<std::string> FilesFor(std::string_view path, Sources sources,
                                  const InClusterEnvironment& env) {
  // An explicit path is used alone, and KUBECONFIG and the home directory are not consulted. It is
  // not split at ":" either.
  if (!path.empty()) return {std::string(path)};
  if (sources == Sources::kPathOrInCluster) return {};
  return DefaultKubeconfigFiles(env);
}

}  // namespace

std::vector<std::string> DefaultKubeconfigFiles(const InClusterEnvironment& env) {
  std::vector<std::string> files;
  const std::string list = env.getenv("KUBECONFIG");
  // Splits at ":". For "a:b", begin is 0, then 2, then 4, which ends the loop as it exceeds the
  // size 3. An empty variable makes one pass with an empty entry, which is skipped.
  for (size_t begin = 0; begin <= list.size();) {
    size_t end = list.find(':', begin);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(begin, end - begin);
    std::error_code ec;
    // Entries that name no regular file are skipped, and repeats are dropped while the order is
    // kept, since the order decides which file wins in the merge. The error_code overload makes a
    // failed check count as false instead of throwing.
    if (!entry.empty() && std::filesystem::is_regular_file(entry, ec) &&
        std::find(files.begin(), files.end(), entry) == files.end()) {
      files.push_back(entry);
    }
    begin = end + 1;
  }
  // The home file is a fallback, not an addition: it is considered when KUBECONFIG yields no
  // existing file. If it is missing too, the empty result leads to the in-cluster path.
  if (!files.empty()) return files;
  const std::string home = env.getenv("HOME");
  std::error_code ec;
  if (!home.empty() && std::filesystem::is_regular_file(home + "/.kube/config", ec)) {
    files.push_back(home + "/.kube/config");
  }
  return files;
}

InClusterEnvironment InClusterEnvironment::Process() {
  return InClusterEnvironment{
      .getenv =
          [](std::string_view name) {
            // The name is copied because std::getenv needs a terminated string, which a
            // string_view does not promise. An unset variable and an empty one look the same to
            // callers.
            const char* v = std::getenv(std::string(name).c_str());
            return std::string(v == nullptr ? "" : v);
          },
      .token_file = "/var/run/secrets/kubernetes.io/serviceaccount/token",
      .ca_file = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt",
      .namespace_file = "/var/run/secrets/kubernetes.io/serviceaccount/namespace",
  };
}

Result<RestConfig> LoadKubeconfig(std::string_view path) {
  return LoadKubeconfigFiles({std::string(path)});
}

Result<std::string> RequestorNamespace(std::string_view kubeconfig_path, Sources sources,
                                       const InClusterEnvironment& env) {
  std::string ns;
  if (const std::vector<std::string> files = FilesFor(kubeconfig_path, sources, env);
      !files.empty()) {
    // A kubeconfig that cannot be read or parsed is an error here, not a reason to try the pod's
    // namespace; a context without a namespace goes straight to "default".
    Result<std::string> value = KubeconfigNamespace(files);
    if (!value) return std::unexpected(value.error());
    ns = std::move(*value);
  } else {
    ns = env.getenv("POD_NAMESPACE");
    // The environment variable wins over the service account file. Failure to read the file is not
    // reported, and the result is then "default".
    if (ns.empty() && !env.namespace_file.empty()) {
      if (Result<std::string> file = base::ReadFile(env.namespace_file, kMaxCredentialFileSize)) {
        ns = TrimSpace(std::move(*file));
      }
    }
  }
  return ns.empty() ? std::string("default") : ns;
}

Result<RestConfig> InClusterConfig(const InClusterEnvironment& env) {
  const std::string host = env.getenv("KUBERNETES_SERVICE_HOST");
  const std::string port = env.getenv("KUBERNETES_SERVICE_PORT");
  // These variables are set by Kubernetes in a pod's containers, so their absence usually means
  // that the process runs outside a cluster.
  if (host.empty() || port.empty()) {
    return Fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  RestConfig config;
  config.host = "https://" + JoinHostPort(host, port);
  Result<std::string> token = base::ReadFile(env.token_file, kMaxCredentialFileSize);
  if (!token) return Fail("unable to read the service account token: %s", token.error());
  config.bearer_token = TrimSpace(std::move(*token));
  // The file name is kept beside the token just read from it, so the config holds both.
  config.bearer_token_file = env.token_file;
  Result<std::string> ca = base::ReadFile(env.ca_file, kMaxCredentialFileSize);
  // The CA file is required: without it the load fails rather than returning a config that has no
  // cluster CA.
  if (!ca) return Fail("unable to read the cluster CA certificates: %s", ca.error());
  config.ca_data = std::move(*ca);
  return config;
}

Result<RestConfig> LoadRestConfig(std::string_view kubeconfig_path, Sources sources,
                                  const InClusterEnvironment& env) {
  // The in-cluster path is taken when no file applies, not when one fails: a broken kubeconfig is
  // returned as an error, so the process does not quietly connect to a different cluster.
  if (const std::vector<std::string> files = FilesFor(kubeconfig_path, sources, env);
      !files.empty()) {
    return LoadKubeconfigFiles(files);
  }
  return InClusterConfig(env);
}

}  // namespace morwick::kube
