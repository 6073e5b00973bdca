/*
 * Assembles HTTP clients by wrapping one new transport per client in layers. NewClient does the
 * building, and the two public functions differ only in the flags they pass to it. The clients
 * share no transport, but they do share the clock given in the options, which must not be null.
 */
#include "transport/talvex_clients.h"

#include "transport/retry.h"
#include "transport/transport_layers.h"

namespace morwick::transport {
namespace {

base::Result<std::shared_ptr<HttpClient>> NewClient(const std::string& user_agent,
                                                    const TalvexClientsOptions& options,
                                                    bool allow_renegotiation, bool trace_header,
                                                    bool instrumented = true) {
  runtime::HttpClientOptions transport_options;
  transport_options.root_pem = options.root_pem.value_or("");
  transport_options.allow_renegotiation = allow_renegotiation;
  base::Result<std::shared_ptr<runtime::HttpRoundTripper>> plain =
      runtime::NewHttpClient(transport_options);
  if (!plain) return std::unexpected(plain.error());
  // Layers are added from the inside out, so the last one added sees a request first. With retries
  // outermost, each attempt is counted, timed and logged on its own, and the waits between
  // attempts stay out of the measured durations.
  std::shared_ptr<runtime::HttpRoundTripper> stack = WithUserAgent(*plain, user_agent);
  if (trace_header) stack = WithTraceHeader(stack);
  if (instrumented) stack = WithInstrumentation(stack);
  stack = WithRetries(stack, *options.clock);
  return std::make_shared<HttpClient>(stack, options.timeout);
}

}  // namespace

base::Result<TalvexClients> NewTalvexClients(const std::string& user_agent,
                                             const TalvexClientsOptions& options) {
  TalvexClients clients;
  // Each tuple holds the member to fill, then the renegotiation flag, then the trace-header flag;
  // keep that order in step with NewClient's parameters.
  for (auto [slot, renegotiation, trace] :
       {std::tuple{&clients.neb, false, true}, std::tuple{&clients.orb, true, false},
        std::tuple{&clients.morwick, false, false}}) {
    base::Result<std::shared_ptr<HttpClient>> client =
        NewClient(user_agent, options, renegotiation, trace);
    // One failure fails the whole set, so a caller never receives a partly filled TalvexClients.
    if (!client) return std::unexpected(client.error());
    *slot = *client;
  }
  return clients;
}

base::Result<std::shared_ptr<HttpClient>> NewSecretStoreClient(
    const std::string& user_agent, const TalvexClientsOptions& options) {
  return NewClient(user_agent, options, false, false, false);
}

}  // namespace morwick::transport
