// qxukey-protect as its users run it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "tests/paths/test_paths.h"

namespace {

struct Result {
  int exit = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ProtectProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxukey-protect-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }
  // Runs the program with the shipped keys; stdout and stderr are kept apart.
  Result Run(const std::string& args, const std::string& env = "") const {
    std::string cmd = "env QXUKEY_KEYS=" + qxtest::SourcePath("/config/qxukey-keys.ini") + " " + env + " " +
                      qxtest::BinPath("/qxukey-protect") + " " + args + " >" + Path("out") + " 2>" + Path("err");
    Result r;
    int status = std::system(cmd.c_str());
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(Path("out"));
    r.err = Slurp(Path("err"));
    return r;
  }

  std::string dir_;
};

TEST_F(ProtectProgram, WritesAndReadsBothLayouts) {
  const std::string text = "# reset\r\n00A40000023F00\n80EE000000\nEND\n";
  std::string in = Write("plain.txt", text);
  for (const char* layout : {"", "--legacy "}) {
    SCOPED_TRACE(layout);
    Result w = Run(std::string("write ") + layout + in + " " + Path("s.dat"));
    ASSERT_EQ(w.exit, 0) << w.err;
    EXPECT_NE(Slurp(Path("s.dat")), text) << "the file is not the plain text";
    Result r = Run("read " + Path("s.dat"));
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, text);
    EXPECT_EQ(r.err, "");
  }
}

// The manager reads the text in the ANSI code page (GBK); the person writes and reads it in the
// locale's encoding. Both layouts, in a UTF-8 locale and in the plain C locale.
TEST_F(ProtectProgram, ChineseTextOfTheLocaleReadsBackThroughTheAnsiReader) {
  const std::string text = "# 重置密钥\n80EE000000\nEND\n";
  std::string in = Write("chinese.txt", text);
  for (const char* locale : {"LC_ALL=C.UTF-8", "LC_ALL=C"}) {
    for (const char* layout : {"", "--legacy "}) {
      SCOPED_TRACE(std::string(locale) + " " + layout);
      Result w = Run(std::string("write ") + layout + in + " " + Path("c.dat"), locale);
      ASSERT_EQ(w.exit, 0) << w.err;
      Result r = Run("read " + Path("c.dat"), locale);
      EXPECT_EQ(r.exit, 0) << r.err;
      EXPECT_EQ(r.out, text);
    }
  }
}

TEST_F(ProtectProgram, TextTheCodePageCannotHoldIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string text;
    std::string inError;
  } cases[] = {
      {"80EE000000\n# 重置 \xF0\x9F\x98\x80\n", "line 2: holds a character that GBK cannot hold"},
      {"80EE000000\n\xD6\xD8\xD6\xC3\n", "line 2: not valid UTF-8 text"},  // GBK bytes in a UTF-8 locale
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inError);
    Write("out.dat", "what was there before");
    Result w = Run("write " + Write("in.txt", c.text) + " " + Path("new.dat"), "LC_ALL=C.UTF-8");
    EXPECT_EQ(w.exit, 1);
    EXPECT_NE(w.err.find(c.inError), std::string::npos) << w.err;
    EXPECT_NE(w.err.find("nothing was written"), std::string::npos) << w.err;
    EXPECT_FALSE(std::filesystem::exists(Path("new.dat")));
    Result over = Run("write " + Path("in.txt") + " " + Path("out.dat"), "LC_ALL=C.UTF-8");
    EXPECT_EQ(over.exit, 1);
    EXPECT_EQ(Slurp(Path("out.dat")), "what was there before");
  }
}

TEST_F(ProtectProgram, ErrorsAreClearAndGoToStandardError) {
  std::string good = Write("plain.txt", "80EE000000\nEND\n");
  ASSERT_EQ(Run("write " + good + " " + Path("s.dat")).exit, 0);
  std::string damaged = Slurp(Path("s.dat"));
  damaged[20] ^= 1;  // inside the stored digest
  Write("damaged.dat", damaged);

  struct Case {
    std::string args;
    std::string env;
    int exit;
    std::string inError;
  } cases[] = {
      {"read " + Path("damaged.dat"), "", 1, "HashValue Not Match"},
      {"read " + Path("missing.dat"), "", 1, "missing.dat"},
      {"write " + Path("missing.txt") + " " + Path("x.dat"), "", 1, "missing.txt"},
      {"write " + good + " " + Path("no/such/dir/x.dat"), "", 1, "x.dat"},
      {"write " + good + " " + Path("x.dat"), "QXUKEY_KEYS=" + Path("nokeys.ini"), 1, "key settings"},
      {"write " + good, "", 2, "usage"},
      {"read", "", 2, "usage"},
      {"frobnicate", "", 2, "unknown command"},
      {"", "", 2, "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Run(c.args, c.env);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_NE(r.err.find(c.inError), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProtectProgram, HelpGoesToStandardOutput) {
  Result r = Run("--help");
  EXPECT_EQ(r.exit, 0);
  EXPECT_NE(r.out.find("qxukey-protect write [--legacy] IN OUT"), std::string::npos);
}

}  // namespace
