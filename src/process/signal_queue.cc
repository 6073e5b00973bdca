/*
 * Carries signal numbers from an asynchronous handler to ordinary queues by way of a pipe.
 * OnSignal writes one byte per signal, the dispatcher's thread reads it and offers the number to
 * the matching queues, and Receive takes numbers out in order of arrival. The dispatcher's
 * constructor sets up the pipe before Subscribe installs a handler, because the handler writes to
 * it through a global descriptor.
 */
#include "process/signal_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/format.h"

namespace morwick::process {
namespace {

// Write end of the dispatcher's pipe, read by the signal handler.
int g_signal_pipe = -1;

void OnSignal(int signal) {
  // The handler may interrupt code that is about to read errno after a failed call, so the value
  // must survive the write.
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // Non-blocking: when the pipe is full the signal is dropped.
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe, &byte, 1);
  errno = saved_errno;
}

// Reads signal numbers from the pipe and offers them to the subscribed queues.
// Started by the first Notify; stopped and joined at process exit.
class Dispatcher {
 public:
  Dispatcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd_ = fds[0];
    g_signal_pipe = fds[1];
    thread_ = std::thread([this] { Run(); });
  }
  ~Dispatcher() {
    if (!thread_.joinable()) return;
    // Zero is no signal's number, so Run can tell this byte from a signal and return, which lets
    // the join finish.
    const unsigned char stop = 0;
    [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe, &stop, 1);
    thread_.join();
  }

  void Subscribe(std::shared_ptr<SignalQueue> queue, const std::vector<int>& signals) {
    std::lock_guard lock(mu_);
    for (int signal : signals) {
      subscriptions_.push_back({signal, queue});
      // A handler belongs to the whole process, so a second queue for the same signal needs only
      // its subscription entry.
      if (std::find(installed_.begin(), installed_.end(), signal) != installed_.end()) continue;
      struct sigaction action {};
      action.sa_handler = OnSignal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESTART;
      ::sigaction(signal, &action, nullptr);
      installed_.push_back(signal);
    }
  }

 private:
  void Run() {
    while (true) {
      struct pollfd pfd {
        read_fd_, POLLIN, 0
      };
      // SA_RESTART does not apply to poll, so EINTR is expected here. The read that follows then
      // finds the non-blocking pipe empty, returns -1 and the loop waits again.
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
      unsigned char byte = 0;
      const ssize_t n = ::read(read_fd_, &byte, 1);
      if (n <= 0) continue;
      if (byte == 0) return;
      std::lock_guard lock(mu_);
      for (const auto& [signal, queue] : subscriptions_) {
        if (signal == byte) queue->Offer(signal);
      }
    }
  }

  std::mutex mu_;
  std::vector<std::pair<int, std::shared_ptr<SignalQueue>>> subscriptions_;  // guarded by mu_
  std::vector<int> installed_;                                               // guarded by mu_
  int read_fd_ = -1;
  std::thread thread_;
};

}  // namespace

bool SignalQueue::Offer(int signal) {
  {
    std::lock_guard lock(mu_);
    // With capacity 2 and two numbers waiting, a third is refused and the two older ones stay.
    if (signals_.size() >= capacity_) return false;
    signals_.push_back(signal);
  }
  cv_.notify_all();
  return true;
}

std::optional<int> SignalQueue::Receive(const base::Context& ctx) {
  // Taking mu_ before notifying keeps the wake-up from falling between the waiter's test of the
  // context and its sleep, where it would be lost.
  auto wake = ctx.AfterDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !signals_.empty() || ctx.Done(); });
  // A queued signal wins over an ended context: nullopt is returned only when the queue is empty.
  if (signals_.empty()) return std::nullopt;
  const int signal = signals_.front();
  signals_.pop_front();
  return signal;
}

void Notify(std::shared_ptr<SignalQueue> queue, const std::vector<int>& signals) {
  // Built on the first call, even when several threads arrive together, and destroyed at process
  // exit.
  static Dispatcher dispatcher;
  dispatcher.Subscribe(std::move(queue), signals);
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGTERM:
      return "terminated";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return base::Sprintf("signal %d", signal);
  }
}

}  // namespace morwick::process
