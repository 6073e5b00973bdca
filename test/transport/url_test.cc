#include "transport/url.h"

#include <gtest/gtest.h>

#include "transport/path_label.h"

namespace morwick::transport {
namespace {

TEST(ValidateAndUniformiseURLTest, NormalisesOrRefuses) {
  struct Case {
    std::string url;
    std::optional<std::string_view> suffix;
    std::string want;  // the URL, or the error text
  };
  const Case cases[] = {
      {"https://host/base/qorsdk/", "qorsdk", "https://host/base"},
      {"https://host/QORSDK", "qorsdk", "https://host"},
      {"https://host/base/qorsdk/x", "qorsdk", "https://host/base/qorsdk/x"},
      {"HTTP://host:8443///", std::nullopt, "http://host:8443"},
      {"https://host/p?q=1", std::nullopt, "https://host/p?q=1"},
      {"ftp://host", std::nullopt,
       R"(parse "ftp://host": should start with "https://" or "http://" (for demoing purposes only))"},
      {"https:///path", std::nullopt, R"(parse "https:///path": should contain a host)"},
      {"https://user:secret@host/", std::nullopt,
       R"(parse "https://user:***@host/": should not contain user info)"},
      {"https:opaque", std::nullopt, R"(parse "https:opaque": should contain a host)"},
      {"https://host:port/", std::nullopt,
       R"(parse "https://host:port/": invalid port ":port" after host)"},
      {"://host", std::nullopt, R"(parse "://host": missing protocol scheme)"},
  };
  for (const Case& c : cases) {
    auto got = ValidateAndUniformiseURL(c.url, c.suffix);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.url;
  }
}

TEST(MaskPasswordTest, HidesOnlyThePassword) {
  EXPECT_EQ(MaskPassword("https://u:p%40ss@host:1/x?y=z"), "https://u:***@host:1/x?y=z");
  EXPECT_EQ(MaskPassword("https://u@host/"), "https://u@host/");
  EXPECT_EQ(MaskPassword("https://host/a@b"), "https://host/a@b");
}

TEST(NormalizePathLabelTest, KnownPathsAndPlaceholders) {
  struct Case {
    std::string path;
    std::string label;
  };
  const Case cases[] = {
      {"/vedsdk/QORSDK/Certificates/Request/", "/vedsdk/qorsdk/certificates/request"},
      {"/qorauth/authorize/oauth", "/qorauth/authorize/oauth"},
      {"/v1/useraccounts", "/v1/useraccounts"},
      {"/v1/useraccounts/1", "unknown"},
      {"/v1/edgeencryptionkeys/", "/v1/edgeencryptionkeys"},
      {"/outagedetection/v1/applications/app-1/certificateissuingtemplates",
       "/outagedetection/v1/applications/[application-name]/certificateissuingtemplates"},
      {"/outagedetection/v1/applications/app-1/certificateissuingtemplates/t1",
       "/outagedetection/v1/applications/[application-name]/certificateissuingtemplates/"
       "[issuing-template-name]"},
      {"/outagedetection/v1/applications/name/app-1",
       "/outagedetection/v1/applications/name/[application-name]"},
      {"/outagedetection/v1/certificaterequests", "/outagedetection/v1/certificaterequests"},
      {"/outagedetection/v1/certificaterequests/abc//",
       "/outagedetection/v1/certificaterequests/[certificate-request-uuid]"},
      {"/outagedetection/v1/certificates/c-1",
       "/outagedetection/v1/certificates/[certificate-uuid]"},
      {"/outagedetection/v1/certificates/c-1/contents",
       "/outagedetection/v1/certificates/[certificate-uuid]/contents"},
      {"/outagedetection/v1/certificates//contents", "unknown"},
      {"/v1/distributedissuers/intermediatecertificates/abc", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizePathLabel(c.path), c.label) << c.path;
}

}  // namespace
}  // namespace morwick::transport
