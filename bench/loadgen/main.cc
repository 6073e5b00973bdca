// loadgen: drives a certificate authority's signing endpoint with one CSR, made at
// start, from a fixed number of concurrent clients, and reports throughput, latency
// percentiles and failures by kind. APIs: this service's REST API
// (/v1/certificatesigningrequest) and gRPC API (CertificateSigningRequestService), and
// cfssl's sign endpoint (/api/v1/cfssl/sign) for comparison. Optionally it verifies
// every certificate issued and writes the answers per 100 ms to a file as they come
// (bench/soak.sh follows that).
#include <CLI/CLI.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/duration.h"
#include "loadgen/driver.h"
#include "loadgen/grpc_channel.h"
#include "loadgen/http_channel.h"
#include "loadgen/timeline.h"
#include "loadgen/verifier.h"
#include "loadgen/workload.h"
#include "runtime/proc_stat.h"

namespace {

using morwick::loadgen::Channel;
using nlohmann::json;

// Parses one duration flag into `out`, or prints what is wrong and leaves `out` as it was. Zero
// passes, as it is a valid warm-up; main refuses it for the window.
bool ParseDurationFlag(const std::string& name, const std::string& text,
                       std::chrono::nanoseconds* out) {
  auto d = morwick::base::ParseDuration(text);
  if (!d || d->count() < 0) {
    std::cerr << "invalid " << name << " " << text << "\n";
    return false;
  }
  *out = *d;
  return true;
}

}  // namespace

// Sets up everything that can fail before any load is sent, runs the schedule, stops the I/O and
// prints the figures. Returns 2 for a bad duration or HTTP target and 1 when the setup fails or no
// request succeeded. A run with some failures still returns 0 as long as one request got its
// certificate.
int main(int argc, char** argv) {
  CLI::App app{"Load generator for certificate signing endpoints."};
  // The defaults stay in place for each flag that is not given, so they are the tool's documented
  // behaviour as much as the help texts below.
  std::string api = "rest", target, ca_file, policy = "web", common_name = "loadgen.local";
  std::string warmup = "2s", duration = "10s", timeout = "10s";
  size_t concurrency = 8, connections = 0, threads = 1;
  double rate = 0;
  int server_pid = 0;
  bool json_output = false;
  std::string verify_roots, timeline_path;
  morwick::loadgen::TokenOptions token;
  app.add_option("--api", api, "rest, grpc or cfssl")
      ->check(CLI::IsMember({"rest", "grpc", "cfssl"}));
  app.add_option("--target", target,
                 "rest, cfssl: unix:PATH, http://HOST:PORT or https://HOST:PORT; "
                 "grpc: unix:PATH (plain text) or HOST:PORT (TLS)")
      ->required();
  app.add_option("--cacert", ca_file, "PEM roots that verify the server's TLS certificate");
  app.add_option("--policy", policy, "policy name of every request (rest, grpc)");
  app.add_option("--common-name", common_name, "common name of the CSR");
  app.add_option("-c,--concurrency", concurrency, "requests in flight")->check(CLI::PositiveNumber);
  app.add_option("--connections", connections,
                 "grpc: connections the requests share (default: one per request in flight); "
                 "HTTP always uses one connection per request in flight");
  app.add_option("--threads", threads, "I/O threads of the HTTP clients")
      ->check(CLI::PositiveNumber);
  app.add_option("--warmup", warmup, "warm-up before measuring (Go duration)");
  app.add_option("--duration", duration, "measurement window (Go duration)");
  app.add_option("--timeout", timeout, "limit of one request (Go duration)");
  app.add_option("--rate", rate,
                 "open loop at this many requests per second (latency from each request's "
                 "intended start); 0: closed loop");
  app.add_option("--jwt-key", token.key_file, "PEM private key that signs bearer tokens");
  app.add_option("--jwt-kid", token.key_id, "\"kid\" of the tokens");
  app.add_option("--jwt-issuer", token.issuer, "\"iss\" of the tokens");
  app.add_option("--jwt-subject", token.subject, "\"sub\" of the tokens");
  app.add_option("--jwt-audience", token.audience, "\"aud\" of the tokens");
  app.add_flag("--jwt-per-request", token.per_request,
               "mint a token for every request instead of once per run");
  app.add_option("--server-pid", server_pid,
                 "report this process's resident memory after the run and the processor "
                 "time it used per request in the measurement window");
  app.add_option("--verify-roots", verify_roots,
                 "verify every certificate issued: its chain leads to these PEM roots, it lies "
                 "within its intermediate's validity, the intermediate is valid when it "
                 "arrives, its key is the CSR's; one that fails counts as a failure");
  app.add_option("--timeline", timeline_path,
                 "write the answers per 100 ms of arrival to this file as JSON lines, each "
                 "interval once it has ended");
  app.add_flag("--json", json_output, "print the figures as one JSON object");
  // Returns from main on a parse error and also after --help.
  CLI11_PARSE(app, argc, argv);

  morwick::loadgen::Schedule schedule;
  std::chrono::nanoseconds request_timeout;
  if (!ParseDurationFlag("--warmup", warmup, &schedule.warmup) ||
      !ParseDurationFlag("--duration", duration, &schedule.duration) ||
      !ParseDurationFlag("--timeout", timeout, &request_timeout)) {
    return 2;
  }
  if (schedule.duration.count() == 0) {
    std::cerr << "--duration must be positive\n";
    return 2;
  }
  schedule.rate = rate;
  // Outlasts the limit of one request by a second, so that a gRPC call sent at the very end of the
  // window can reach its deadline and be counted under that kind, not as unfinished.
  schedule.drain = request_timeout + std::chrono::seconds(1);

  // The same CSR goes into each request, so making keys costs nothing during the run, and the
  // verifier can compare all certificates with one public key.
  auto csr = morwick::loadgen::MakeCSR(common_name);
  if (!csr) {
    std::cerr << csr.error().message() << "\n";
    return 1;
  }
  std::unique_ptr<morwick::loadgen::Verifier> verifier;
  if (!verify_roots.empty()) {
    auto made = morwick::loadgen::Verifier::New(verify_roots, csr->public_key);
    if (!made) {
      std::cerr << made.error().message() << "\n";
      return 1;
    }
    verifier = std::move(*made);
  }
  std::unique_ptr<morwick::loadgen::Timeline> timeline;
  if (!timeline_path.empty()) {
    auto opened = morwick::loadgen::Timeline::Open(timeline_path, std::chrono::milliseconds(100));
    if (!opened) {
      std::cerr << opened.error().message() << "\n";
      return 1;
    }
    timeline = std::move(*opened);
  }
  // Runs on the transport threads for each answer. The verifier comes first because it may turn an
  // answer into a failure, and the timeline has to record that outcome. Both get the same arrival
  // time. The lambda refers to `verifier` and `timeline`, so both must exist for as long as
  // answers can arrive.
  const morwick::loadgen::Inspect inspect = [&verifier, &timeline](morwick::loadgen::Answer& a) {
    const auto now = std::chrono::system_clock::now();
    if (verifier) verifier->Check(a, now);
    if (timeline) timeline->Add(a, now);
  };
  // Shared with the HTTP channels, which count on the I/O threads. The gRPC channels do not get
  // it, so it stays 0 for them.
  auto resent = std::make_shared<std::atomic<uint64_t>>(0);
  // Without a key this stays default-constructed; the channels add an authorization entry only for
  // a token that is not empty.
  morwick::loadgen::TokenSource tokens;
  if (!token.key_file.empty()) {
    auto source = morwick::loadgen::TokenSource::New(token);
    if (!source) {
      std::cerr << source.error().message() << "\n";
      return 1;
    }
    tokens = *source;
  }

  boost::asio::io_context io;
  // Keeps io.run() from returning while there is no work, as is the case before the first Send.
  auto guard = boost::asio::make_work_guard(io);
  morwick::base::Result<std::vector<std::shared_ptr<Channel>>> channels;
  if (api == "grpc") {
    auto spec = std::make_shared<morwick::loadgen::GrpcSpec>();
    *spec = {target, ca_file, policy, csr->pem, tokens, request_timeout};
    channels = morwick::loadgen::NewGrpcChannels(spec, concurrency,
                                                 connections ? connections : concurrency);
  } else {
    auto parsed = morwick::loadgen::ParseHttpTarget(target);
    if (!parsed) {
      std::cerr << parsed.error().message() << "\n";
      return 2;
    }
    auto spec = std::make_shared<morwick::loadgen::HttpRequestSpec>();
    spec->path = api == "cfssl" ? "/api/v1/cfssl/sign" : "/v1/certificatesigningrequest";
    // Serialized once here; the channels copy the finished text into each request.
    spec->body = api == "cfssl" ? json{{"certificate_request", csr->pem}}.dump()
                                : json{{"policyName", policy}, {"request", csr->pem}}.dump();
    spec->tokens = tokens;
    spec->timeout = request_timeout;
    spec->ca_file = ca_file;
    spec->resent = resent;
    channels = morwick::loadgen::NewHttpChannels(io, *parsed, spec, concurrency);
  }
  if (!channels) {
    std::cerr << channels.error().message() << "\n";
    return 1;
  }

  std::vector<std::thread> io_threads;
  // Only the HTTP channels run on `io`; gRPC calls complete on threads of its library.
  for (size_t i = 0; i < (api == "grpc" ? 0 : threads); ++i) {
    io_threads.emplace_back([&io] { io.run(); });
  }
  // The server's processor time over the measurement window, sampled at its two ends.
  const std::string server = std::to_string(server_pid);
  std::optional<double> server_cpu_seconds;
  std::thread sampler;
  if (server_pid > 0) {
    // Computed just before Drive starts, so the two samples lie close to the ends of Drive's own
    // window but are not tied to it.
    const auto window_start = std::chrono::steady_clock::now() + schedule.warmup;
    sampler = std::thread([&server_cpu_seconds, &server, window_start, &schedule] {
      std::this_thread::sleep_until(window_start);
      const auto before = morwick::runtime::ReadProcStat(server);
      std::this_thread::sleep_until(window_start + schedule.duration);
      const auto after = morwick::runtime::ReadProcStat(server);
      // If either sample is missing, for instance because the process has ended, no figure is set
      // and none is printed.
      if (before && after) server_cpu_seconds = after->cpu_seconds - before->cpu_seconds;
    });
  }
  // Without a verifier or timeline Drive gets an empty function, the same as its default.
  const morwick::loadgen::Report report =
      morwick::loadgen::Drive(*channels, schedule, verifier || timeline ? inspect : nullptr);
  // Joining also makes the sampler's write to server_cpu_seconds visible here, so the value needs
  // no lock.
  if (sampler.joinable()) sampler.join();
  guard.reset();
  // Makes run() return even if handlers are still pending, as with requests left unanswered after
  // the drain; otherwise the joins below could wait for them.
  io.stop();
  for (std::thread& t : io_threads) t.join();
  // Lets go of the channels first, then closes the timeline. By now the I/O threads have been
  // joined, so no HTTP answer can reach `inspect` any more.
  channels->clear();
  timeline.reset();

  const std::optional<morwick::runtime::ProcStat> after =
      server_pid > 0 ? morwick::runtime::ReadProcStat(server) : std::nullopt;
  // -1 stands for no figure: no process was named or it could not be read.
  const long rss = after ? static_cast<long>(after->resident_bytes / 1024) : -1;
  std::optional<double> cpu_us_per_request;
  if (server_cpu_seconds && report.ok > 0) {
    // 2.5 s of processor time over 50000 answers gives 50 us. Only successes are divided by, so
    // time spent on failed requests raises the figure. The check for ok > 0 avoids a division by
    // zero.
    cpu_us_per_request = *server_cpu_seconds * 1e6 / static_cast<double>(report.ok);
  }
  if (json_output) {
    json out = report.ToJson();
    if (rss >= 0) out["rss_kib"] = rss;
    if (cpu_us_per_request) out["server_cpu_us_per_request"] = *cpu_us_per_request;
    // Present in the JSON even when 0, so readers find the same key in each run; the text output
    // leaves a zero out.
    out["resent_on_new_connection"] = resent->load();
    if (verifier) out["intermediates"] = verifier->Intermediates();
    std::cout << out.dump() << "\n";
  } else {
    std::cout << report.ToText();
    if (rss >= 0) std::cout << "rss       " << rss << " KiB (pid " << server_pid << ")\n";
    if (cpu_us_per_request) {
      std::cout << "cpu       " << *cpu_us_per_request << " us per request (pid " << server_pid
                << ")\n";
    }
    if (resent->load() > 0) {
      std::cout << "resent    " << resent->load() << " on a new connection\n";
    }
    if (verifier) std::cout << "verified  " << verifier->Intermediates().dump() << "\n";
  }
  return report.ok > 0 ? 0 : 1;
}
