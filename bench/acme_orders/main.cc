// acme_orders: the C++ client of bench/acme_orders.sh. Each of --concurrency workers
// registers an account (External Account Binding) over its own kept-alive HTTPS
// connection; then the workers complete --orders orders between them, each order:
// newOrder for --domain, the authorization fetched, the http-01 answer put in the
// client's responder on 127.0.0.1:--http01-port, the challenge answered, the
// authorization polled until valid (again after 10 ms, then less and less often, at
// most every 200 ms), finalize with a fresh P-256 key's CSR, and the certificate
// downloaded. Prints one JSON object like bench/acme_orders.py's: orders completed per
// second over the orders alone, latency percentiles of one order, errors, and the
// processor time this client used per order.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "acme/acme_client.h"
#include "acme/jws_request.h"
#include "acme_orders/http01_responder.h"
#include "acme_orders/keepalive_transport.h"
#include "pki/pem.h"
#include "testing/background.h"
#include "testing/csr.h"

namespace {

using morwick::acme::testing::Client;
using morwick::acme::testing::Reply;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string directory, ca_file, eab_kid, eab_hmac_key, domain = "localhost";
  int http01_port = 0;
  int orders = 50;
  int concurrency = 4;
};

// User plus system time of the whole process, all threads together, so main takes the difference
// of two readings around the orders.
double CPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Asks `look` until `done` holds of its reply or 30 s have passed.
Reply Poll(const std::function<Reply()>& look, const std::function<bool(const Reply&)>& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    Reply reply = look();
    // The deadline is checked only after a look, so there is at least one, and on timeout the last
    // reply is returned although `done` doesn't hold. Callers must therefore check the status
    // again.
    if (done(reply) || Clock::now() > deadline) return reply;
    std::this_thread::sleep_for(pause);
    // The pauses run 10, 20, 40, 80, 160 and then 200 ms, since doubling 160 would pass the cap.
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

// One order from newOrder to the downloaded certificate; an error text, empty on success.
std::string OneOrder(Client& client, const std::string& domain,
                     morwick::bench::Http01Responder& responder) {
  Reply order = client.Post(client.Base() + "/new-order",
                            json{{"identifiers", {{{"type", "dns"}, {"value", domain}}}}});
  if (order.status != 201) return "newOrder: " + std::to_string(order.status) + " " + order.body;
  // If the member is missing or isn't a string, get throws a json::exception, which the worker
  // loop in main records as this order's error.
  const std::string authz_url = order.json["authorizations"][0].get<std::string>();
  Reply authz = client.Post(authz_url, std::nullopt);
  json challenge;
  for (const json& c : authz.json.value("challenges", json::array())) {
    if (c["type"] == "http-01") challenge = c;
  }
  // A default-constructed json is null, so it still being null means that the loop found no
  // http-01 entry.
  if (challenge.is_null()) return "no http-01 challenge: " + authz.body;
  const std::string token = challenge["token"].get<std::string>();
  // The answer must be in place before the challenge is answered, because the server may fetch it
  // from then on. It is the token, a dot and the thumbprint of the account's public key.
  responder.Put(token, token + "." + *morwick::acme::Thumbprint(client.key().Public()));
  Reply answered = client.Post(challenge["url"].get<std::string>(), json::object());
  authz = Poll([&] { return client.Post(authz_url, std::nullopt); },
               [](const Reply& r) { return r.json.value("status", "") != "pending"; });
  // The token stays available until polling ends, as the server may ask for it at any moment
  // before that. Removing it ahead of the status checks covers their early returns too.
  responder.Remove(token);
  if (answered.status != 200) return "challenge: " + answered.body;
  if (authz.json.value("status", "") != "valid") return "authorization: " + authz.body;

  auto key = morwick::testing::NewKey("P256");
  auto csr =
      morwick::pki::DecodePem(morwick::testing::MakeCsrPem(key.get(), {.sans = "DNS:" + domain}));
  // ACME takes the CSR as base64url of its DER bytes, hence the decoding of the PEM above.
  Reply finalized = client.Post(order.json["finalize"].get<std::string>(),
                                json{{"csr", morwick::acme::testing::B64(std::string(
                                                 csr->bytes.begin(), csr->bytes.end()))}});
  // A server may issue at once and reply "valid", in which case no poll is needed. Otherwise the
  // order itself is polled at the location that newOrder gave.
  if (finalized.json.value("status", "") == "processing") {
    finalized = Poll([&] { return client.Post(order.location, std::nullopt); },
                     [](const Reply& r) { return r.json.value("status", "") != "processing"; });
  }
  // Catches a refused finalize, an order that became invalid and one still processing when Poll
  // gave up.
  if (finalized.json.value("status", "") != "valid") return "finalize: " + finalized.body;
  Reply certificate = client.Post(finalized.json["certificate"].get<std::string>(), std::nullopt);
  if (certificate.body.find("BEGIN CERTIFICATE") == std::string::npos) {
    return "certificate: " + certificate.body;
  }
  return "";
}

// The outcomes of the run's orders.
struct Run {
  std::mutex mu;
  std::vector<double> latencies;  // seconds
  std::vector<std::string> errors;
};

// Takes the values by copy because it sorts them. The index is p percent of the count, rounded
// down: for 50 values p99 gives 49.5, so index 49, the largest; for 4 values p50 gives index 2,
// the third smallest. The min keeps p = 100 inside the vector, and an empty run yields 0.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p / 100 * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"ACME orders per second against a running server (see bench/acme_orders.sh)."};
  Options o;
  app.add_option("--directory", o.directory, "https://HOST:PORT/acme/POLICY/directory")->required();
  app.add_option("--ca", o.ca_file, "PEM roots that the server's certificate chains to")
      ->required();
  app.add_option("--eab-kid", o.eab_kid, "the external account's key ID")->required();
  app.add_option("--eab-hmac-key", o.eab_hmac_key, "its HMAC key, base64url")->required();
  app.add_option("--domain", o.domain, "the name ordered; must resolve to 127.0.0.1");
  app.add_option("--http01-port", o.http01_port, "where the server looks for http-01 answers")
      ->required();
  app.add_option("--orders", o.orders, "orders in the run")->check(CLI::PositiveNumber);
  app.add_option("--concurrency", o.concurrency, "orders at a time")->check(CLI::PositiveNumber);
  // On a parse error or --help this macro returns from main with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);

  const size_t at = o.directory.find("/acme/");
  const size_t end = o.directory.rfind("/directory");
  auto hmac_key = morwick::base::Base64Decode(o.eab_hmac_key, morwick::base::kRawUrlBase64);
  std::ifstream ca_in(o.ca_file);
  const std::string ca_pem((std::istreambuf_iterator<char>(ca_in)), {});
  // "/acme/" is 6 characters long, so `end <= at + 6` rejects an empty policy name. A CA file that
  // can't be opened reads as an empty string and is caught here as well.
  if (at == std::string::npos || end == std::string::npos || end <= at + 6 || !hmac_key ||
      ca_pem.empty()) {
    std::cerr << "need a directory URL https://HOST:PORT/acme/POLICY/directory, a base64url "
                 "HMAC key and a readable --ca file\n";
    return 2;
  }
  const std::string base_url = o.directory.substr(0, at);
  const std::string policy = o.directory.substr(at + 6, end - at - 6);

  auto responder = std::make_shared<morwick::bench::Http01Responder>();
  auto server = morwick::bench::Http01Responder::Serve(responder, o.http01_port);
  morwick::testing::Background serving(server);
  auto [wait, stop_waiting] =
      morwick::base::WithTimeout(morwick::base::Context::Background(), std::chrono::seconds(10));
  // Orders can't succeed before the responder listens, so the run waits up to 10 s for it and
  // gives up otherwise.
  const bool listening = server->WaitForReady(wait).has_value();
  stop_waiting();
  if (!listening) {
    std::cerr << "the http-01 responder did not start on port " << o.http01_port << "\n";
    return 1;
  }

  // Each worker's client, registered before the clock starts.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < o.concurrency; ++i) {
    // Each client gets a transport of its own, since a transport carries one request at a time and
    // the workers run in parallel. The lambda below shares ownership of it.
    auto transport = std::make_shared<morwick::bench::KeepAliveTransport>(base_url, ca_pem);
    clients.push_back(std::make_unique<Client>(
        base_url,
        [transport](const morwick::runtime::HttpRequest& r) { return transport->Send(r); },
        policy));
    Client& client = *clients.back();
    // The binding is made for the same new-account URL that the request goes to, as ACME requires
    // the two to match.
    Reply account = client.NewAccount(morwick::acme::testing::Binding(
        client.key(), o.eab_kid, *hmac_key, client.Base() + "/new-account"));
    if (account.status != 201) {
      std::cerr << "newAccount: " << account.status << " " << account.body << "\n";
      return 1;
    }
  }

  Run run;
  // Counts the orders not yet claimed. fetch_sub returns the value before the subtraction, so 50
  // orders let exactly 50 calls see a positive number. Each worker then makes one more call to
  // find out that it is done, which leaves the counter at -4 with 4 workers.
  std::atomic<int> left = o.orders;
  const double cpu_before = CPUSeconds();
  const auto started = Clock::now();
  std::vector<std::thread> workers;
  for (auto& client : clients) {
    // The client pointer is copied into the lambda because the loop variable moves on while the
    // thread runs.
    workers.emplace_back([&, c = client.get()] {
      while (left.fetch_sub(1) > 0) {
        const auto begun = Clock::now();
        std::string error;
        // An exception leaving a thread's function would end the process, so malformed answers
        // become errors of their order here.
        try {
          error = OneOrder(*c, o.domain, *responder);
        } catch (const json::exception& e) {  // an answer without the members expected
          error = e.what();
        }
        // Taken before the lock, so that waiting for other workers doesn't count as latency.
        const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
        std::lock_guard lock(run.mu);
        if (error.empty()) {
          run.latencies.push_back(seconds);
        } else {
          run.errors.push_back(error);
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  // All workers have been joined, so from here on `run` is read without its mutex.
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Includes the http-01 responder, which runs in this process.
  const double cpu = CPUSeconds() - cpu_before;

  const size_t completed = run.latencies.size();
  json first_errors = json::array();
  // At most three error texts are printed, in the order in which they were recorded; "errors" has
  // the full count.
  for (size_t i = 0; i < std::min<size_t>(3, run.errors.size()); ++i) {
    first_errors.push_back(run.errors[i]);
  }
  // The percentiles cover successful orders only, while the processor time of failed orders is
  // still divided among the completed ones. The max avoids a division by zero when none completed.
  // "client_cpu_share" is processor seconds per elapsed second: 6 s of processor time in a 4 s run
  // gives 1.5, so it can exceed 1 with several threads.
  std::cout << json{{"orders", o.orders},
                    {"concurrency", o.concurrency},
                    {"completed", completed},
                    {"errors", run.errors.size()},
                    {"first_errors", first_errors},
                    {"seconds", seconds},
                    {"orders_per_second", completed / seconds},
                    {"p50_ms", 1000 * Percentile(run.latencies, 50)},
                    {"p99_ms", 1000 * Percentile(run.latencies, 99)},
                    {"client_cpu_ms_per_order", 1000 * cpu / std::max<size_t>(1, completed)},
                    {"client_cpu_share", cpu / seconds}}
                   .dump()
            << "\n";
  // A run with some failed orders still exits with 0; only one without any completed order fails.
  return completed > 0 ? 0 : 1;
}
