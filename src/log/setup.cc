/*
 * Owns the process-wide sink and decides once how it is configured. Log records go through
 * PlatformSink to the current StreamSink, which Apply swaps after validating the flag options.
 * When info output is buffered, a daemon thread flushes it periodically and serves Flush callers.
 * Initialize first installs the platform logger, then applies the options, and only then derives
 * the other loggers from it.
 */
#include "log/setup.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "log/global.h"
#include "log/line_logger.h"
#include "log/options.h"
#include "log/output.h"
#include "log/stream_sink.h"

namespace morwick::log {
namespace {

// Initialize searches error messages for this text to recognise a refused change, so both uses
// must share the constant.
constexpr char kChangedAfterSet[] =
    "the logging configuration should not be changed after setting it once";

// Forwards to the sink of the configuration applied last.
class PlatformSink : public Sink {
 public:
  PlatformSink() {
    auto stderr_output = std::make_shared<FdOutput>(2);
    StreamSinkOptions options;
    options.info = options.error = stderr_output;
    current_.store(std::make_shared<StreamSink>(std::move(options)));
  }
  bool Enabled(int verbosity, std::string_view file) const override {
    // load() returns a shared_ptr that keeps this sink alive until the call ends, even if Replace
    // swaps in another one meanwhile.
    return current_.load()->Enabled(verbosity, file);
  }
  void Write(const Record& record) override { current_.load()->Write(record); }
  void Replace(std::shared_ptr<StreamSink> sink) { current_.store(std::move(sink)); }
  void Flush() { current_.load()->Flush(); }

 private:
  std::atomic<std::shared_ptr<StreamSink>> current_;
};

// Flushes the platform every `period`, and on request. Runs only while buffered
// output exists; stopped and joined at process exit.
class FlushDaemon {
 public:
  explicit FlushDaemon(PlatformSink& sink) : sink_(sink) {}
  // The flag is set under the lock so that the thread cannot miss it between its test and its
  // wait. The last flush comes after the join and picks up lines written after the thread's final
  // round.
  ~FlushDaemon() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    sink_.Flush();
  }

  // A second call does nothing, so the first period stays in force.
  void Start(base::Duration period) {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    thread_ = std::thread([this, period] { Run(period); });
  }

  bool Flush(const base::Context& ctx) {
    // Registered before taking the lock: for a finished context it runs at once.
    auto wake = ctx.AfterDone([this] {
      // Taking the lock, though no data changes, ensures that the waiter has either not yet tested
      // its condition or is already waiting; otherwise this wake-up could be lost.
      std::lock_guard inner(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) {
      lock.unlock();
      sink_.Flush();
      return true;
    }
    // Each caller takes a number and waits until the thread has completed a flush that started
    // after that number was given out.
    const uint64_t wanted = ++requested_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return completed_ >= wanted || ctx.Done(); });
    // Judged by the counter and not by the context, so a flush that finished just as the context
    // ended still counts as done.
    return completed_ >= wanted;
  }

 private:
  void Run(base::Duration period) {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      cv_.wait_for(lock, period, [this] { return stopping_ || requested_ > completed_; });
      // Read before the flush: if request 2 arrives while request 1 is being served, completed_
      // becomes 1 and the next wait returns at once to serve 2.
      const uint64_t serving = requested_;
      // Released during output so that callers can register, and the destructor can ask for a
      // stop, while a write is slow.
      lock.unlock();
      sink_.Flush();
      lock.lock();
      completed_ = serving;
      cv_.notify_all();
    }
  }

  PlatformSink& sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool stopping_ = false;
  uint64_t requested_ = 0;
  uint64_t completed_ = 0;
};

struct Platform {
  std::shared_ptr<PlatformSink> sink = std::make_shared<PlatformSink>();
  // Must follow `sink`: it keeps a reference to it, and reverse destruction joins the thread and
  // flushes before this pointer to the sink is released.
  FlushDaemon daemon{*sink};
  std::mutex mu;
  std::optional<Options> applied;  // guarded by mu
};

Platform& GetPlatform() {
  static Platform platform;
  return platform;
}

std::shared_ptr<Output> Stream(int fd, uint64_t buffer_size) {
  auto output = std::make_shared<FdOutput>(fd);
  if (buffer_size == 0) return output;
  return std::make_shared<BufferedOutput>(std::move(output), buffer_size);
}

// The caller holds platform.mu. `applied` is set only after validation succeeds, so a rejected
// configuration can be corrected and tried again; after that, only an equal one is accepted.
base::Status Apply(Platform& platform, const Options& options) {
  if (platform.applied.has_value()) {
    if (*platform.applied == options) return base::Ok();
    return base::Fail(kChangedAfterSet);
  }
  if (auto valid = ValidateOptions(options); !valid) return valid;
  const Format format = options.format == "json" ? Format::kJson : Format::kText;
  const StreamOptions& streams = format == Format::kJson ? options.json : options.text;
  StreamSinkOptions sink_options;
  sink_options.format = format;
  sink_options.verbosity = options.verbosity;
  sink_options.vmodule = VModule::Parse(options.vmodule).value_or(VModule());
  if (streams.split_stream) {
    sink_options.info = Stream(1, streams.info_buffer_size);
    sink_options.error = Stream(2, 0);
  } else {
    // Sharing one object gives info and error records a common mutex, so their lines cannot mix on
    // stderr.
    sink_options.info = sink_options.error = Stream(2, 0);
  }
  platform.sink->Replace(std::make_shared<StreamSink>(std::move(sink_options)));
  if (streams.split_stream && streams.info_buffer_size > 0) {
    platform.daemon.Start(options.flush_frequency);
  }
  platform.applied = options;
  SetActiveFormat(std::string(FormatName(format)));
  return base::Ok();
}

}  // namespace

void UsePlatformLogger() { SetProcessLogger(Logger(GetPlatform().sink)); }

base::Status Initialize() {
  Platform& platform = GetPlatform();
  // Runs before Apply, so that if the options are refused the process logger still writes through
  // whichever sink is current.
  UsePlatformLogger();
  {
    std::lock_guard lock(platform.mu);
    if (auto applied = Apply(platform, FlagOptions()); !applied) {
      const base::Error& err = applied.error();
      if (err.message().find(kChangedAfterSet) != std::string::npos) {
        return base::Fail(
            "new logging settings could not be applied, restart for the changes to take effect: "
            "%w",
            err);
      }
      return base::Fail("issue with the logging configuration: %s", err);
    }
  }
  SetLineWriter(std::make_shared<LogToSlogWriter>(ProcessLogger(), "rokam"));
  SetControllerFrameworkLogger(ProcessLogger().WithValues("source", "controller-runtime"));
  return base::Ok();
}

bool Flush(const base::Context& ctx) { return GetPlatform().daemon.Flush(ctx); }

}  // namespace morwick::log
