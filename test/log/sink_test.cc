/*
 * Sends log records through a StreamSink and compares the captured lines with exact text. Fixture
 * joins a Logger to the sink and fixes what would otherwise vary between runs: the clock, the
 * thread id, the time zone and the outputs. A test logs through the fixture and then reads the
 * info and error captures, which also shows which stream a record took. The vmodule parser and the
 * buffered output are tested without it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "base/clock.h"
#include "base/format.h"
#include "log/capture_output.h"
#include "log/line_logger.h"
#include "log/stream_sink.h"

namespace morwick::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 2023-11-14 22:13:20.123456789 UTC.
const base::TimePoint kTime =
    base::TimePoint(std::chrono::seconds(1700000000)) +
    std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::nanoseconds(123456789));

// The sink options point at clock inside the fixture, so a Fixture has to stay where it was built.
// Declaring clock before logger means the logger is destroyed first.
struct Fixture {
  explicit Fixture(Format format, int verbosity = 0, std::string vmodule = "") : clock(kTime) {
    // The text layout prints a time of day without a zone, so the zone is pinned before a record
    // is formatted. tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    StreamSinkOptions options;
    options.format = format;
    options.verbosity = verbosity;
    options.vmodule = VModule::Parse(vmodule).value();
    options.info = info;
    options.error = error;
    options.clock = &clock;
    options.thread_id = [] { return int64_t{4242}; };
    logger = Logger(std::make_shared<StreamSink>(std::move(options)));
  }
  base::FakeClock clock;
  std::shared_ptr<CaptureOutput> info = std::make_shared<CaptureOutput>();
  std::shared_ptr<CaptureOutput> error = std::make_shared<CaptureOutput>();
  Logger logger;
};

// The records carry a fixed source location so that the expected lines can name it.
const std::source_location kHere = std::source_location::current();
const int kLine = static_cast<int>(kHere.line());
TEST(SinkTest, TextLayout) {
  Fixture f(Format::kText);
  f.logger.WithName("agent")
      .WithName("signer")
      .WithValues("id", "a\"b")
      .Info(Message("stored", kHere), "n", 3, "ok", true, "list",
            std::vector<std::string>{"x", "y"});
  // This call uses the base logger, so the expected line has neither the names nor the id added to
  // the derived logger above.
  f.logger.Error(base::Error("boom"), Message("failed to renew", kHere), "retry", 1.5);
  // The fraction is cut to microseconds, not rounded: 123456789 ns prints as .123456.
  EXPECT_THAT(f.info->writes(),
              ElementsAre(base::Sprintf("I1114 22:13:20.123456    4242 sink_test.cc:%d] \"stored\" "
                                        "logger=\"agent/signer\" id=\"a\\\"b\" n=3 ok=true "
                                        "list=[\"x\" \"y\"]\n",
                                        kLine)));
  EXPECT_THAT(f.error->writes(),
              ElementsAre(base::Sprintf("E1114 22:13:20.123456    4242 sink_test.cc:%d] "
                                        "\"failed to renew\" err=\"boom\" retry=1.5\n",
                                        kLine)));
}

TEST(SinkTest, JsonLayout) {
  Fixture f(Format::kJson, 1);
  f.logger.WithName("authentication/google")
      .WithName("jwt")
      .V(1)
      .Info(Message("checked", kHere), "kid", "k1", "missing", nullptr, "obj",
            Value{ValueMap{{"a", Value{int64_t{1}}}}});
  f.logger.Error(base::Error("bad \"key\""), Message("rejected", kHere), "count", uint64_t{2});
  f.logger.Error(nullptr, Message("no error", kHere));
  // ts is in milliseconds with a fraction: 1700000000 s plus 123456789 ns gives
  // 1700000000123.456789. Names are joined with '.' here and with '/' in the text layout.
  EXPECT_THAT(f.info->writes(),
              ElementsAre(base::Sprintf(
                  "{\"ts\":1700000000123.456789,\"caller\":\"log/sink_test.cc:%d\","
                  "\"logger\":\"authentication/google.jwt\",\"msg\":\"checked\",\"v\":1,"
                  "\"kid\":\"k1\",\"missing\":null,\"obj\":{\"a\":1}}\n",
                  kLine)));
  // Error records carry no "v", and a null error leaves "err" out, whereas the null value
  // "missing" above is written as null.
  EXPECT_THAT(f.error->writes(),
              ElementsAre(base::Sprintf("{\"ts\":1700000000123.456789,\"caller\":\"log/"
                                        "sink_test.cc:%d\",\"msg\":\"rejected\",\"err\":\"bad "
                                        "\\\"key\\\"\",\"count\":2}\n",
                                        kLine),
                          base::Sprintf("{\"ts\":1700000000123.456789,\"caller\":\"log/"
                                        "sink_test.cc:%d\",\"msg\":\"no error\"}\n",
                                        kLine)));
}

TEST(SinkTest, VerbosityAndVModule) {
  struct Case {
    int verbosity;
    std::string vmodule;
    int level;
    bool written;
  };
  // A record is written when its level is at most the larger of the global verbosity and the level
  // of a matching pattern. With verbosity 0 and sink_test=3, level 3 passes and level 4 does not.
  const Case cases[] = {
      {0, "", 0, true},
      {0, "", 1, false},
      {2, "", 2, true},
      {0, "sink_test=3", 3, true},
      {0, "sink_test=3", 4, false},
      {0, "sink_*=2", 2, true},
      {0, "other=5", 1, false},
      {0, "*/log/sink_test=1", 1, false},  // '*' does not cross directories
      {4, "sink_test=1", 4, true},         // the global level still applies
  };
  for (const Case& c : cases) {
    Fixture f(Format::kText, c.verbosity, c.vmodule);
    f.logger.V(c.level).Info("m");
    EXPECT_EQ(f.info->writes().size(), c.written ? 1u : 0u)
        << "v=" << c.verbosity << " vmodule=" << c.vmodule << " level=" << c.level;
  }
}

TEST(SinkTest, VModuleRejectsMalformedLists) {
  // In turn: no '=', an empty pattern, a level that is not a number, a negative level, and a good
  // entry followed by a bad one, which fails the whole list.
  for (const char* text : {"foo", "=1", "foo=x", "foo=-1", "foo=1,bar"}) {
    EXPECT_FALSE(VModule::Parse(text).has_value()) << text;
  }
  EXPECT_TRUE(VModule::Parse("a=1,b/c=2,").has_value());
}

TEST(SinkTest, LogToSlogWriterRoutesByContent) {
  Fixture f(Format::kText);
  LogToSlogWriter writer(f.logger, "rokam");
  const std::string failed = "request failed\n";
  // The result counts the bytes passed in, including the newline that the logged message drops.
  // "request done\n" returns 13 but is logged as 12 characters.
  EXPECT_EQ(writer.Write(failed).value(), failed.size());
  EXPECT_EQ(writer.Write("got an error").value(), 12u);
  EXPECT_EQ(writer.Write("request done\n").value(), 13u);
  // The words that route a line to the error output are matched with case, so this one goes to
  // info.
  EXPECT_EQ(writer.Write("Failed and Error only in capitals").value(), 33u);
  const auto errors = f.error->writes();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr("] \"request failed\" source=\"rokam\"\n"));
  EXPECT_THAT(errors[1], HasSubstr("] \"got an error\" source=\"rokam\"\n"));
  const auto infos = f.info->writes();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_THAT(infos[0], HasSubstr("] \"request done\" source=\"rokam\"\n"));
  EXPECT_THAT(infos[1], HasSubstr("] \"Failed and Error only in capitals\" source=\"rokam\"\n"));
}

TEST(SinkTest, BufferedOutputHoldsLinesUntilFullOrFlushed) {
  auto next = std::make_shared<CaptureOutput>();
  BufferedOutput buffered(next, 10);
  // Two lines of 5 bytes make exactly 10, which still fits, so nothing is passed on yet.
  buffered.Write("aaaa\n");
  buffered.Write("bbbb\n");
  EXPECT_TRUE(next->writes().empty());
  buffered.Write("cc\n");  // would exceed 10 bytes: the pending lines go first
  EXPECT_THAT(next->writes(), ElementsAre("aaaa\nbbbb\n"));
  // These 30 bytes cannot fit at all, so the line is passed on at once, after the pending "cc" to
  // keep the order.
  buffered.Write("a line longer than the buffer\n");
  EXPECT_THAT(next->writes(),
              ElementsAre("aaaa\nbbbb\n", "cc\n", "a line longer than the buffer\n"));
  buffered.Write("dd\n");
  buffered.Flush();
  EXPECT_EQ(next->writes().back(), "dd\n");
}

}  // namespace
}  // namespace morwick::log
