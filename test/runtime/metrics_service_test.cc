/*
 * Checks the metrics endpoint from the registry up to the HTTP response. A counter registered by
 * the fixture must come back through a scrape, as plain text and as gzip, next to the process
 * metrics. The scrape test runs the manager on a second thread, waits for the server to listen,
 * fetches, then cancels and joins. The remaining tests call the Accept-Encoding parser, the
 * gatherer and the readiness check directly.
 */
#include "runtime/metrics_service.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <zlib.h>

#include <cstdio>

#include "base/format.h"
#include "runtime/gzip.h"
#include "runtime/metrics_registry.h"
#include "testing/background.h"
#include "testing/http_client.h"

namespace morwick::runtime {
namespace {

std::string Gunzip(const std::string& data) {
  z_stream stream{};
  // 15 is zlib's largest window, and adding 16 makes it expect a gzip header and trailer, so a
  // bare zlib stream is refused.
  inflateInit2(&stream, 15 + 16);
  std::string out;
  char buffer[16384];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int result = Z_OK;
  // inflate returns Z_OK while it makes progress. The loop ends on Z_STREAM_END once the trailer
  // has been verified, or on an error, which truncated input also gives when no more progress is
  // possible.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    result = inflate(&stream, Z_NO_FLUSH);
    // avail_out is the room left over: if 16000 of the 16384 bytes remain unused, 384 are
    // appended.
    out.append(buffer, sizeof(buffer) - stream.avail_out);
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : "<corrupt>";
}

TEST(GzipTest, AcceptEncoding) {
  // Coding names match without regard to case or surrounding spaces, a weight of 0 refuses the
  // coding, and "x-gzip" does not count as gzip.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gzip", true},           {"deflate, gzip;q=0.5", true}, {"GZIP", true},
      {"gzip;q=0", false},      {"br", false},                 {"", false},
      {"x-gzip", false},        {" gzip ; q=1.0 ", true},
  };
  for (const auto& [header, accepts] : cases) EXPECT_EQ(AcceptsGzip(header), accepts) << header;
  EXPECT_EQ(Gunzip(*Gzip("hello hello hello")), "hello hello hello");
}

class MetricsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Label and increment together produce the sample line morwick_test_requests{kind="a"} 3 that
    // the scrape test searches for.
    prometheus::BuildCounter()
        .Name("morwick_test_requests")
        .Help("Requests seen by the test.")
        .Register(Registry())
        .Add({{"kind", "a"}})
        .Increment(3);
  }
};

TEST_F(MetricsServiceTest, ServesTextAndGzipWithProcessMetrics) {
  auto manager = New(log::Logger(), 0);
  auto server = NewMetrics(log::Logger(), *manager, 0);
  ASSERT_TRUE(server.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture gives the thread its own copy of the context, while cancel stays with the
  // test body.
  std::thread run([&, ctx = ctx] { EXPECT_TRUE(manager->Start(ctx).has_value()); });
  // Has to come before Port(): the server was asked for port 0, so the real number is known once
  // the listener is open.
  ASSERT_TRUE((*server)->WaitForReady(base::Context::Background()).has_value());
  const std::string url = base::Sprintf("http://127.0.0.1:%d/metrics", *(*server)->Port());

  auto plain = testing::HttpFetch(url);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
  EXPECT_NE(plain.body.find("# HELP morwick_test_requests Requests seen by the test.\n"
                            "# TYPE morwick_test_requests counter\n"
                            "morwick_test_requests{kind=\"a\"} 3\n"),
            std::string::npos)
      << plain.body;
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    // The newline ties the match to the start of a line, and the space after the name keeps a
    // longer metric name from matching.
    EXPECT_NE(plain.body.find(base::Sprintf("\n# TYPE %s ", name)), std::string::npos) << name;
  }

  testing::HttpOptions gzip;
  gzip.accept_encoding = "gzip";
  auto compressed = testing::HttpFetch(url, gzip);
  EXPECT_EQ(compressed.status, 200);
  EXPECT_EQ(compressed.headers["content-encoding"], "gzip");
  // A damaged body would turn into "<corrupt>" and fail this search, so the line also proves that
  // the gzip stream is complete.
  EXPECT_NE(Gunzip(compressed.body).find("morwick_test_requests{kind=\"a\"} 3"), std::string::npos);

  // Cancel before joining, because Start runs until its context ends.
  cancel();
  run.join();
}

TEST_F(MetricsServiceTest, ProcessMetricsAreSane) {
  double start = 0;
  double open_fds = 0;
  double resident = 0;
  // A family missing from the result leaves its variable at 0, which fails the bounds below.
  for (const auto& family : Gather()) {
    if (family.name == "process_start_time_seconds") start = family.metric[0].gauge.value;
    if (family.name == "process_open_fds") open_fds = family.metric[0].gauge.value;
    if (family.name == "process_resident_memory_bytes") resident = family.metric[0].gauge.value;
  }
  const double now = static_cast<double>(std::time(nullptr));
  // The test process must have started within the last hour. The extra second above allows for
  // rounding in the start time.
  EXPECT_GT(start, now - 3600);
  EXPECT_LE(start, now + 1);
  EXPECT_GE(open_fds, 3);
  EXPECT_GT(resident, 1 << 20);
}

// The readiness check "server/metrics" fails until the server listens.
TEST_F(MetricsServiceTest, ReadinessFollowsTheListener) {
  auto server = NewMetrics(log::Logger(), *New(log::Logger(), 0), 0);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ((*server)->Ready().error().message(), "not ready");
}

}  // namespace
}  // namespace morwick::runtime
