// Runs a flow under the signal supervisor and reports on standard output:
// "run N" when run N starts, "canceled N" when its context ends, and the
// supervisor's log lines. With the argument "slow", a canceled run waits for a
// line on standard input before it returns; with "failing", a canceled run returns
// the cancellation as its error, as a run does that was stopped in the middle of a
// fetch. Exits 0 when Execute succeeds, 2 when it fails.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/format.h"
#include "log/global.h"
#include "log/output.h"
#include "log/stream_sink.h"
#include "process/signals.h"

using namespace morwick;

int main(int argc, char** argv) {
  const bool slow = argc > 1 && std::string(argv[1]) == "slow";
  const bool failing = argc > 1 && std::string(argv[1]) == "failing";
  auto out = std::make_shared<log::FdOutput>(1);
  log::StreamSinkOptions options;
  options.info = options.error = out;
  const log::Logger logger(std::make_shared<log::StreamSink>(std::move(options)));
  const base::Context ctx = log::NewContext(base::Context::Background(), logger);

  int runs = 0;
  const base::Status result =
      process::Execute(ctx, [&](const base::Context& run_ctx) -> base::Status {
        ++runs;
        out->Write(base::Sprintf("run %d\n", runs));
        run_ctx.Wait();
        out->Write(base::Sprintf("canceled %d\n", runs));
        if (slow) {
          // poll before read: sanitizers deliver signals to a thread blocked in poll.
          struct pollfd pfd {
            0, POLLIN, 0
          };
          char c = 0;
          while (true) {
            if (::poll(&pfd, 1, -1) < 0) {
              if (errno == EINTR) continue;
              break;
            }
            if (::read(0, &c, 1) != 1 || c == '\n') break;
          }
        }
        if (failing) return base::Fail("while fetching: %w", *run_ctx.Err());
        return base::Ok();
      });
  out->Write(result ? "exited\n" : "failed\n");
  return result ? 0 : 2;
}
