#include "tools/qxukey/cmd_certs.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "presence/cert_registration.h"
#include "tests/unit/platform/certstore_test_certs.h"
#include "tests/unit/platform/temp_folders.h"

namespace {

class CmdCertsTest : public ::testing::Test {
 protected:
  int Run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return CmdCerts(args, out_, err_);
  }
  qx::test::TempFolders folders_;
  std::ostringstream out_, err_;
};

TEST_F(CmdCertsTest, ListsWhatRegistrationWrote) {
  auto rsa = qx::test::CertWithCn("Zhang \"San\"", 1), sm2 = qx::test::CertWithCn("Zhang\x1b[2J", 2);
  ASSERT_EQ(AddCertToMyStore("\xc8\xdd\xc6\xf7", rsa.data(), 1, static_cast<uint32_t>(rsa.size())), 0);
  ASSERT_EQ(AddCertToGmStore("c2", sm2.data(), 2, static_cast<uint32_t>(sm2.size())), 0);

  ASSERT_EQ(Run({"--store", "TAVO-GM", "--json"}), 0);
  const nlohmann::json gm = nlohmann::json::parse(out_.str(), nullptr, false);
  ASSERT_FALSE(gm.is_discarded()) << out_.str();
  ASSERT_EQ(gm.at("count"), 1);
  const nlohmann::json& c = gm.at("certificates").at(0);
  EXPECT_EQ(c.at("store"), "TAVO-GM");
  EXPECT_EQ(c.at("common_name"), "Zhang\x1b[2J");
  EXPECT_EQ(out_.str().find('\x1b'), std::string::npos);  // escaped, never handed to the terminal
  EXPECT_EQ(c.at("container"), "c2");
  EXPECT_EQ(c.at("key_spec"), 2);
  EXPECT_EQ(c.at("key_spec_name"), "signature");

  ASSERT_EQ(Run({"certs"}), 0);
  const std::string text = out_.str();
  EXPECT_NE(text.find("MY  "), std::string::npos);
  EXPECT_NE(text.find("TAVO-GM  "), std::string::npos);
  EXPECT_NE(text.find("Zhang \"San\""), std::string::npos);
  EXPECT_NE(text.find("container: 容器"), std::string::npos);
  EXPECT_NE(text.find("Pelkor USB KEY Cryptographic Service Provider 0.0.1.0 (type 1)"), std::string::npos);
  EXPECT_NE(text.find("key spec:  1 (exchange)"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);  // never handed to the terminal

  ASSERT_EQ(Run({"--json", "--store", "nothing-here"}), 0);
  EXPECT_EQ(out_.str(), "{\"count\":0,\"certificates\":[]}\n");
}

TEST_F(CmdCertsTest, WrongOptionsAreRefused) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--store"}, {"--bogus"}, {"--store", ""}, {"--json", "extra"}}) {
    EXPECT_EQ(Run(args), 2);
    EXPECT_TRUE(out_.str().empty());
    EXPECT_NE(err_.str().find("usage: qxukey certs"), std::string::npos);
  }
}

}  // namespace
