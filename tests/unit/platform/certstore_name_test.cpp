#include <gtest/gtest.h>

#include "platform/certstore.h"
#include "tests/unit/platform/certstore_test_certs.h"

namespace {

using qx::test::CertSpec;
using qx::test::MakeCert;

TEST(CertDisplayName, CommonNameElseTheFallbackOrder) {
  struct {
    const char* what;
    CertSpec spec;
    std::string name;
  } const cases[] = {
      {"common name", {{{NID_countryName, "CN"}, {NID_organizationName, "Bank"}, {NID_commonName, "张三"}}, 1, ""}, "张三"},
      {"first of two common names", {{{NID_commonName, "One"}, {NID_commonName, "Two"}}, 1, ""}, "One"},
      {"unit", {{{NID_organizationName, "Bank"}, {NID_organizationalUnitName, "Retail"}}, 1, ""}, "Retail"},
      {"organisation", {{{NID_countryName, "CN"}, {NID_organizationName, "Bank"}}, 1, "a@b.cn"}, "Bank"},
      {"e-mail of the subject", {{{NID_countryName, "CN"}, {NID_pkcs9_emailAddress, "x@y.cn"}}, 1, "a@b.cn"}, "x@y.cn"},
      {"e-mail of the alternative names", {{{NID_countryName, "CN"}}, 1, "a@b.cn"}, "a@b.cn"},
      {"whole subject", {{{NID_countryName, "CN"}, {NID_localityName, "Beijing"}}, 1, ""}, "C=CN, L=Beijing"},
      {"empty subject", {{}, 1, ""}, ""},
  };
  for (const auto& c : cases) {
    auto der = MakeCert(c.spec);
    EXPECT_EQ(qx::certstore::DisplayName(der.data(), der.size()), c.name) << c.what;
  }
  EXPECT_EQ(qx::certstore::DisplayName(nullptr, 10), "");
}

}  // namespace
