// A transport that answers from a script and records what it was sent.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "runtime/http_client.h"

namespace morwick::transport {

class ScriptedTransport : public runtime::HttpRoundTripper {
 public:
  void Answer(int status, std::string body = "") {
    runtime::ClientResponse r;
    r.status = status;
    r.body = std::move(body);
    script_.push_back(r);
  }
  void Fail(runtime::TransportError::Reason reason) {
    script_.push_back(std::unexpected(
        base::Error::WithKind("transport failed", runtime::TransportError{reason})));
  }
  base::Result<runtime::ClientResponse> RoundTrip(const base::Context&,
                                                  const runtime::ClientRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (script_.empty()) return base::Fail("script exhausted");
    auto next = script_.front();
    script_.pop_front();
    return next;
  }
  std::vector<runtime::ClientRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::deque<base::Result<runtime::ClientResponse>> script_;
  std::vector<runtime::ClientRequest> requests_;
};

// A clock whose sleeps return at once and are recorded.
class RecordingClock : public base::Clock {
 public:
  base::TimePoint Now() const override { return base::SystemClock().Now(); }
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    return !ctx.Done();
  }
  std::vector<base::Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<base::Duration> sleeps_;
};

}  // namespace morwick::transport
