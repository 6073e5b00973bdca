#include "issuer/cert_text.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

namespace morwick::issuer {
namespace {

struct NameEntry {
  const char* field;
  const char* value;
  int set = 0;  // 0: a new RDN; -1: joins the previous RDN
};

std::string DnOf(std::initializer_list<NameEntry> entries) {
  X509_NAME* name = X509_NAME_new();
  for (const NameEntry& e : entries) {
    X509_NAME_add_entry_by_txt(name, e.field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(e.value), -1, -1, e.set);
  }
  std::string out = DistinguishedName(name);
  X509_NAME_free(name);
  return out;
}

TEST(DistinguishedNameTest, OrderAndEscaping) {
  EXPECT_EQ(DnOf({{"C", "GB"}, {"O", "Org"}, {"CN", "svc"}}), "CN=svc,O=Org,C=GB");
  EXPECT_EQ(DnOf({{"CN", "a,b+c\"d\\e<f>g;h"}}), "CN=a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h");
  EXPECT_EQ(DnOf({{"CN", " lead and trail "}}), "CN=\\ lead and trail\\ ");
  EXPECT_EQ(DnOf({{"CN", "#hash#"}}), "CN=\\#hash#");
  EXPECT_EQ(DnOf({{"CN", "line\nfeed"}}), "CN=line\\0afeed");
  EXPECT_EQ(DnOf({{"O", "Zürich"}}), "O=Zürich");
  EXPECT_EQ(DnOf({{"OU", "a"}, {"CN", "b", -1}, {"C", "GB"}}), "C=GB,OU=a+CN=b");
  EXPECT_EQ(DnOf({{"street", "1 Main"}, {"postalCode", "N1"}, {"serialNumber", "7"}}),
            "SERIALNUMBER=7,POSTALCODE=N1,STREET=1 Main");
  EXPECT_EQ(DnOf({{"1.2.3.4", "x"}}), "1.2.3.4=#0c0178");
  EXPECT_EQ(DnOf({}), "");
}

TEST(IPTextTest, Forms) {
  const unsigned char v4[] = {10, 0, 0, 1};
  EXPECT_EQ(IPText(v4, 4), "10.0.0.1");
  const unsigned char mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  EXPECT_EQ(IPText(mapped, 16), "10.0.0.1");
  const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(IPText(loopback, 16), "::1");
  const unsigned char zero[16] = {};
  EXPECT_EQ(IPText(zero, 16), "::");
  const unsigned char one_zero_group[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1,
                                            0,    1,    0,    1,    0, 1, 0, 1};
  EXPECT_EQ(IPText(one_zero_group, 16), "2001:db8:0:1:1:1:1:1");
  const unsigned char odd[] = {1, 2, 3};
  EXPECT_EQ(IPText(odd, 3), "?010203");
}

}  // namespace
}  // namespace morwick::issuer
