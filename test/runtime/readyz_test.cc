/*
 * Covers how named checks become one readiness answer. Each check passes, is degraded or fails; a
 * single failure turns the response into a 500, while degraded checks are shown but still give
 * 200. A table calls the handler directly to compare whole bodies, and a second test runs the
 * server to confirm the same answers over HTTP, whatever the method.
 */
#include "runtime/readyz.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/format.h"
#include "runtime/manager.h"
#include "testing/background.h"
#include "testing/http_client.h"

namespace morwick::runtime {
namespace {

Checker Passing() {
  return [] { return base::Ok(); };
}
Checker FailingWith(std::string text) {
  return [text]() -> base::Status { return base::Fail("%s", text); };
}
// The Degraded kind attached to the error is what sets this apart from a failure; the text plays
// no part in it.
Checker DegradedWith(std::string text) {
  return
      [text]() -> base::Status { return std::unexpected(base::Error::WithKind(text, Degraded{})); };
}

// The query is given without its leading question mark, as in "x=1&verbose=0".
HttpRequest Request(std::string query) {
  HttpRequest request;
  request.method = "GET";
  request.path = "/readyz";
  request.raw_query = std::move(query);
  return request;
}

TEST(ReadyzTest, Answers) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Checker>> checks;
    std::string query;
    int status;
    std::string body;
  };
  // Without verbose, passing checks are left out while failed and degraded ones are listed. The
  // presence of the verbose key is enough, so "verbose=0" turns it on too. A repeated name gets "
  // (duplicate)" added until it is unique, which is why the third "signer" carries it twice.
  const std::vector<Case> cases = {
      {"no checks", {}, "", 200, "ok\n"},
      {"no checks verbose", {}, "verbose", 200, "healthz check passed\n"},
      {"verbose with a value",
       {{"a", Passing()}},
       "x=1&verbose=0",
       200,
       "[+]a ok\nhealthz check passed\n"},
      {"failing lists only failures",
       {{"b", FailingWith("not ready")}, {"a", Passing()}},
       "",
       500,
       "[-]b failed: not ready\nhealthz check failed\n"},
      {"failing verbose interleaves in name order",
       {{"b", FailingWith("not ready")}, {"a", Passing()}},
       "verbose",
       500,
       "[+]a ok\n[-]b failed: not ready\nhealthz check failed\n"},
      {"degraded passes and shows its error in both modes",
       {{"b", DegradedWith("keys from 5m ago")}, {"a", Passing()}},
       "",
       200,
       "[!]b degraded: keys from 5m ago\nok\n"},
      {"degraded next to a failure",
       {{"b", DegradedWith("stale")}, {"a", FailingWith("not ready")}},
       "verbose",
       500,
       "[-]a failed: not ready\n[!]b degraded: stale\nhealthz check failed\n"},
      {"duplicate names are kept",
       {{"signer", Passing()}, {"signer", FailingWith("x")}, {"signer", Passing()}},
       "verbose",
       500,
       "[+]signer ok\n[-]signer (duplicate) failed: x\n[+]signer (duplicate) (duplicate) ok\n"
       "healthz check failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Readyz readyz(log::Logger(), 0);
    // Several cases add "b" before "a" on purpose: the lines have to come out in name order, not
    // in the order of adding.
    for (const auto& [name, check] : c.checks) readyz.AddCheck(name, check);
    // Handle is called without starting the server, so these cases need no listener.
    HttpResponse response = readyz.Handle(Request(c.query));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.headers.Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(ReadyzTest, ServesOverHttpForAnyMethod) {
  auto readyz = std::make_shared<Readyz>(log::Logger(), 0);
  readyz->AddCheck("b", FailingWith("not ready"));
  readyz->AddCheck("a", Passing());
  testing::Background running(readyz);
  // The port is not known until the server listens, so this wait has to come before Port() is
  // read.
  ASSERT_TRUE(readyz->server().WaitForReady(base::Context::Background()).has_value());
  const std::string base = base::Sprintf("http://127.0.0.1:%d", *readyz->server().Port());

  auto verbose = testing::HttpFetch(base + "/readyz?verbose");
  EXPECT_EQ(verbose.status, 500);
  EXPECT_EQ(verbose.body, "[+]a ok\n[-]b failed: not ready\nhealthz check failed\n");
  EXPECT_EQ(verbose.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(verbose.headers["x-content-type-options"], "nosniff");

  // POST gets the same evaluation as GET. This request has no verbose key, so the passing check
  // "a" is missing from the body.
  testing::HttpOptions post_options;
  post_options.method = "POST";
  auto post = testing::HttpFetch(base + "/readyz", post_options);
  EXPECT_EQ(post.status, 500);
  EXPECT_EQ(post.body, "[-]b failed: not ready\nhealthz check failed\n");

  // As a user would try it.
  if (FILE* curl = popen(("curl -s -i " + base + "/readyz 2>&1").c_str(), "r")) {
    std::string output;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof(buffer), curl)) output.append(buffer, n);
    // Where curl is missing the shell exits with a non-zero code and the comparison is skipped, so
    // the test does not depend on curl. An HTTP 500 alone still lets curl exit with 0.
    if (pclose(curl) == 0) {
      // The -i option puts the response headers in front of the body, which makes the status line
      // the start of the output.
      EXPECT_TRUE(output.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << output;
      // Including the blank line that ends the headers makes this match the complete body, not
      // just its last lines.
      EXPECT_TRUE(output.ends_with("\r\n\r\n[-]b failed: not ready\nhealthz check failed\n"))
          << output;
    }
  }

  // The path has to match exactly: a trailing slash already leads to the 404 page.
  auto other = testing::HttpFetch(base + "/readyz/");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
  EXPECT_TRUE(running.Stop().has_value());
}

}  // namespace
}  // namespace morwick::runtime
