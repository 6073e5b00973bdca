// Answers of the Kubernetes API server as the client reads them: the body of a get,
// of a list page, and the lines of a watch, after a status that the first byte
// picks. Errors of other statuses carry that status.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "kube/api_error.h"
#include "kube/client.h"

namespace {

using namespace morwick;

constexpr int kStatuses[] = {200, 201, 404, 409, 410, 500};

// Gives one answer, then "404" to every further request (which ends a list).
class OneAnswer final : public kube::Transport {
 public:
  explicit OneAnswer(kube::HttpResponse answer) : answer_(std::move(answer)) {}

  base::Result<kube::HttpResponse> Do(const base::Context&, const kube::HttpRequest&,
                                      base::Duration) override {
    return Next();
  }

  base::Result<kube::HttpResponse> Stream(
      const base::Context&, const kube::HttpRequest&,
      const std::function<base::Status(std::string_view line)>& on_line, size_t) override {
    kube::HttpResponse response = Next();
    if (response.status != 200) return response;
    std::string_view body = response.body;
    while (!body.empty()) {
      const size_t end = body.find('\n');
      if (auto ok = on_line(body.substr(0, end)); !ok) return std::unexpected(ok.error());
      if (end == std::string_view::npos) break;
      body.remove_prefix(end + 1);
    }
    return kube::HttpResponse{200, ""};
  }

 private:
  kube::HttpResponse Next() {
    if (answered_) return {404, ""};
    answered_ = true;
    return answer_;
  }

  const kube::HttpResponse answer_;
  bool answered_ = false;
};

// A client whose only answer is `answer`, without rate limits.
std::unique_ptr<kube::Client> ClientFor(const kube::HttpResponse& answer) {
  kube::ClientOptions options;
  options.qps = 1e9;
  options.burst = 1 << 30;
  return std::make_unique<kube::Client>(std::make_shared<OneAnswer>(answer), options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const kube::HttpResponse answer{kStatuses[data[0] % std::size(kStatuses)],
                                  std::string(fuzz::AsText(data + 1, size - 1))};
  const base::Context ctx = base::Context::Background();
  const kube::Resource& resource = kube::CertificateRequestResource();

  auto got = ClientFor(answer)->Get(ctx, resource, "ns", "name");
  if (got) MORWICK_FUZZ_CHECK(got->is_object());
  if (answer.status >= 300) {
    MORWICK_FUZZ_CHECK(!got && kube::StatusCode(got.error()) == answer.status);
  }
  (void)ClientFor(answer)->List(ctx, resource, "ns");
  (void)ClientFor(answer)->Watch(ctx, resource, "ns", {},
                                 [](kube::WatchEvent event) -> base::Status {
                                   MORWICK_FUZZ_CHECK(event.object.is_object());
                                   return base::Ok();
                                 });
  return 0;
}
