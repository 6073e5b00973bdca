#include "transport/json_exchange.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "transport/http_response_error.h"

namespace morwick::transport {
namespace {

struct Answer {
  std::string id;
  int64_t count = 0;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("id", s.id, json::kKeep);
    v("count", s.count, json::kKeep);
  }
};

// An error document decoded strictly.
struct Problem {
  std::string error;
  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("error", s.error, json::kKeep);
  }
  std::string String() const { return "problem: " + error; }
};

runtime::ClientResponse Response(int status, std::string body, bool truncated = false) {
  runtime::ClientResponse r;
  r.status = status;
  r.body = std::move(body);
  r.body_truncated = truncated;
  return r;
}

std::string Outcome(const runtime::ClientResponse& response) {
  auto result = ParseResponse<Answer>(response, JSONSuccess<Answer>(), JSONError<Problem>());
  if (result) return base::Sprintf("ok %s %d", result->id, result->count);
  return result.error().message();
}

TEST(ParseResponseTest, SuccessErrorAndRawBodyForms) {
  const std::string long_body(200, 'x');
  struct Case {
    runtime::ClientResponse response;
    std::string want;
  };
  const Case cases[] = {
      {Response(200, R"({"ID":"a","count":2,"other":true})"), "ok a 2"},
      {Response(201, " {\"id\":\"b\"} \n"), "ok b 0"},
      {Response(200, ""), "failed to parse response: EOF (http 200: <empty response>)"},
      {Response(200, "{\"id\":"),
       "failed to parse response: json: parse error at line 1, column 7: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal (http 200: "
       "{\"id\":)"},
      {Response(200, R"({"id":"a"} {"id":"b"})"),
       R"(failed to parse response: json was padded with invalid info (http 200: {"id":"a"} {"id":"b"}))"},
      {Response(200, R"({"count":"many"})"),
       R"(failed to parse response: json: cannot unmarshal string into field count of type int64 (http 200: {"count":"many"}))"},
      {Response(200, std::string(150, ' '), true),
       "failed to parse response: cannot parse JSON objects longer than 10MiB (http 200: " +
           std::string(150, ' ') + "...)"},
      {Response(400, R"({"error":"bad"})"), "http 400: problem: bad"},
      {Response(400, R"({"error":"bad","extra":1})"),
       R"(http 400: {"error":"bad","extra":1})"},  // the error type is strict
      {Response(400, long_body), "http 400: " + long_body.substr(0, 150) + "..."},
      {Response(502, ""), "http 502: <empty response>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.response), c.want) << c.response.body;
}

TEST(ParseResponseTest, ErrorsCarryTheirKinds) {
  auto parse_failure =
      ParseResponse<Answer>(Response(200, "nope"), JSONSuccess<Answer>(), JSONError<Problem>());
  ASSERT_FALSE(parse_failure.has_value());
  EXPECT_TRUE(parse_failure.error().Is<ParsingError>());
  EXPECT_EQ(*parse_failure.error().As<HttpResponseError>(), HttpResponseError{200});

  auto described = ParseResponse<Answer>(Response(404, R"({"error":"gone"})"),
                                         JSONSuccess<Answer>(), JSONError<Problem>());
  ASSERT_FALSE(described.has_value());
  EXPECT_FALSE(described.error().Is<ParsingError>());
  EXPECT_EQ(*described.error().As<HttpResponseError>(), HttpResponseError{404});
  EXPECT_FALSE(*described.error().As<HttpResponseError>() == HttpResponseError{400});
  ASSERT_NE(described.error().As<Problem>(), nullptr);
  EXPECT_EQ(described.error().As<Problem>()->error, "gone");

  auto ignored = ParseResponse<std::monostate>(Response(204, "not json"), IgnoreResponse,
                                               JSONError<Problem>());
  EXPECT_TRUE(ignored.has_value());
}

}  // namespace
}  // namespace morwick::transport
